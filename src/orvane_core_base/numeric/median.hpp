#pragma once

#include <span>

namespace orvane_core_base::numeric {

// Medians under the IEEE 754 total order (negative NaNs < -inf < ... < -0 < +0 < ... < +inf < positive
// NaNs), so that every input, NaN included, has one well-defined answer. NaN for an empty input; an even
// count gives the mean of the two middle values.

// The median of `values`, which are left reordered: fully sorted below 32 values, otherwise partially
// ordered around the middle.
double median_in_place(std::span<double> values);

// The median of `values`, computed on a copy; the input is not changed.
double median(std::span<const double> values);

}  // namespace orvane_core_base::numeric
