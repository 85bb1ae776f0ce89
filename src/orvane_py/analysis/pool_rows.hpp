#pragma once

// Whole-column steps of the analysis bindings on the process-wide pool: large inputs are copied and
// scanned in parallel, with the answer a serial pass would give.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane_py::analysis {

// The rows of a row-major (n, D) float64 buffer.
template <std::size_t D>
std::vector<std::array<double, D>> rows_on_pool(std::span<const double> values, std::size_t n);

extern template std::vector<std::array<double, 2>> rows_on_pool<2>(std::span<const double>, std::size_t);
extern template std::vector<std::array<double, 3>> rows_on_pool<3>(std::span<const double>, std::size_t);

// The position of the first value at or above `bound`, or values.size() when there is none.
std::size_t first_at_or_above(std::span<const std::uint32_t> values, std::size_t bound);

}  // namespace orvane_py::analysis
