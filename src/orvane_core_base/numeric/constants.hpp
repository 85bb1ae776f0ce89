#pragma once

#include <limits>
#include <numbers>

namespace orvane_core_base::numeric {

// Constants that many files spell out: files of one namespace that share a unity batch name these
// instead of each defining its own. Not inline, so that each unit reads its own copy as a local
// constant, just as it read its own definition.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDeg = 180.0 / std::numbers::pi;  // degrees per radian

}  // namespace orvane_core_base::numeric
