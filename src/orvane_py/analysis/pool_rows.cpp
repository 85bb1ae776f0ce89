/*
 * Copies flat numeric buffers into owned storage and scans an index column, splitting each job
 * into TBB blocks. Both copies allocate uninitialised memory and fill it inside the parallel loop,
 * so the result is complete only once that loop has returned. Blocks write disjoint positions and
 * need no lock. The scan merges its block answers by minimum.
 */
#include "orvane_py/analysis/pool_rows.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <memory>

namespace orvane_py::analysis {

namespace {

// A range of 16384 elements or fewer is not split, so short inputs avoid the cost of extra tasks.
constexpr std::size_t kRowGrain = 1 << 14;

}  // namespace

template <std::size_t D>
PoolCopy<std::array<double, D>> rows_on_pool(std::span<const double> values, std::size_t n) {
  PoolCopy<std::array<double, D>> rows{std::make_unique_for_overwrite<std::array<double, D>[]>(n), n};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      // Row k reads values[D * k] up to values[D * k + D - 1]: with D = 3, row 2
                      // takes elements 6, 7 and 8. The caller must therefore supply at least D * n
                      // values.
                      for (std::size_t k = r.begin(); k != r.end(); ++k)
                        for (std::size_t d = 0; d < D; ++d) rows.values[k][d] = values[D * k + d];
                    });
  return rows;
}

// The template body is visible only here, so another D needs its own instantiation and a matching
// extern declaration.
template PoolCopy<std::array<double, 2>> rows_on_pool<2>(std::span<const double>, std::size_t);
template PoolCopy<std::array<double, 3>> rows_on_pool<3>(std::span<const double>, std::size_t);

PoolCopy<std::uint32_t> copy_on_pool(std::span<const std::uint32_t> values) {
  PoolCopy<std::uint32_t> copy{std::make_unique_for_overwrite<std::uint32_t[]>(values.size()), values.size()};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, values.size(), kRowGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      std::copy(values.begin() + static_cast<std::ptrdiff_t>(r.begin()),
                                values.begin() + static_cast<std::ptrdiff_t>(r.end()),
                                copy.values.get() + r.begin());
                    });
  return copy;
}

std::size_t first_at_or_above(std::span<const std::uint32_t> values, std::size_t bound) {
  // Each block reports its first offender; the lowest position wins, whatever the split.
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, values.size(), kRowGrain), values.size(),
      [&](const tbb::blocked_range<std::size_t>& r, std::size_t found) {
        // An offender found before this block already wins, so the block need not be read.
        if (found <= r.begin()) return found;
        for (std::size_t k = r.begin(); k != r.end(); ++k)
          if (values[k] >= bound) return std::min(found, k);
        return found;
      },
      [](std::size_t a, std::size_t b) { return std::min(a, b); });
}

}  // namespace orvane_py::analysis
