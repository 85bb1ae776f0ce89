#pragma once

#include <cstdint>
#include <string>

namespace orvane_py::helpers {

// Fixed-point with six decimals for reprs: 1 -> "1.000000", -0.0 -> "-0.000000", 1e-7 -> "0.000000";
// "NaN", "inf", "-inf".
std::string fixed6(double v);

// Plain decimal for messages: the shortest digits that read back as the same double, never in exponent
// form (1.0 -> "1", 0.1 -> "0.1"); "NaN", "inf", "-inf".
std::string plain_number(double v);
std::string plain_number(std::int64_t v);
std::string plain_number(std::uint64_t v);

}  // namespace orvane_py::helpers
