#pragma once

// Whole-column steps of the analysis bindings on the process-wide pool: large inputs are copied and
// scanned in parallel, with the answer a serial pass would give.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace orvane_py::analysis {

// An owned copy whose pages are first written by the pool, not cleared first by one thread.
template <class T>
struct PoolCopy {
  std::unique_ptr<T[]> values;
  std::size_t size = 0;
  std::span<const T> span() const { return {values.get(), size}; }
};

// The rows of a row-major (n, D) float64 buffer.
template <std::size_t D>
PoolCopy<std::array<double, D>> rows_on_pool(std::span<const double> values, std::size_t n);

extern template PoolCopy<std::array<double, 2>> rows_on_pool<2>(std::span<const double>, std::size_t);
extern template PoolCopy<std::array<double, 3>> rows_on_pool<3>(std::span<const double>, std::size_t);

// A copy of the values.
PoolCopy<std::uint32_t> copy_on_pool(std::span<const std::uint32_t> values);

// The position of the first value at or above `bound`, or values.size() when there is none.
std::size_t first_at_or_above(std::span<const std::uint32_t> values, std::size_t bound);

}  // namespace orvane_py::analysis
