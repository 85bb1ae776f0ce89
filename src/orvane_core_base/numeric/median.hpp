#pragma once

#include <span>

namespace orvane_core_base::numeric {

// Medians under the IEEE 754 total order (negative NaNs < -inf < ... < -0 < +0 < ... < +inf < positive
// NaNs), so that every input, NaN included, has one well-defined answer. NaN for an empty input; an even
// count gives the mean of the two middle values.

// The median of `values`, which are left reordered: fully sorted below 32 values, otherwise partially
// ordered around the middle.
double median_in_place(std::span<double> values);

// median_in_place for values none of which is NaN or −0, where the numeric order is the total order:
// the same answer, faster for a few values; the values are left in an unspecified order.
double median_in_place_ordinary(std::span<double> values);

// The median of `values`, computed on a copy; the input is not changed.
double median(std::span<const double> values);

}  // namespace orvane_core_base::numeric
