#pragma once

#include <string>

namespace orvane_core::analysis {

// A double as the cluster analyses and the prune print it in refusals: the shortest decimal that reads
// back to it, never in exponent form ("2", "0.5", "-1"), "NaN", "inf" and "-inf".
std::string number_text(double v);

}  // namespace orvane_core::analysis
