#pragma once

#include <string>

namespace orvane_matches_format {

// A double in the shortest positional form that reads back the same: "0", "-0", "0.5", "inf",
// "-inf", "NaN" (the determinant in the singular-shape sentences).
std::string shortest_text(double value);

}  // namespace orvane_matches_format
