#pragma once

// The one rule for per-pixel work: serial at or below 2048 destination pixels or inside a pool task,
// else rows in parallel on the pool, each into its own slice of the output, in row order. Both ways give
// the same values because rows are independent.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tbb/parallel_for.h>

#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::camera::row_rule {

inline constexpr std::uint64_t kSerialPixelLimit = 2048;

inline bool run_serially(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height <= kSerialPixelLimit || orvane_core_base::numeric::in_pool_task();
}

// A zero-filled buffer of `height` rows of `row_len` values; fill_row(row, span) fills one row.
template <class T, class F>
std::vector<T> fill_rows(std::uint32_t width, std::uint32_t height, std::size_t row_len, F&& fill_row) {
  std::vector<T> out;
  if (row_len == 0 || height == 0) return out;
  if (run_serially(width, height)) {
    out.assign(row_len * height, T{});
    for (std::uint32_t r = 0; r < height; ++r) fill_row(r, std::span<T>(out.data() + row_len * r, row_len));
    return out;
  }
  // Each row fills its own zero-filled slice of the one output, so nothing is copied afterwards.
  out.assign(row_len * height, T{});
  tbb::parallel_for(std::uint32_t{0}, height, [&](std::uint32_t r) {
    orvane_core_base::numeric::PoolTaskMark mark;
    fill_row(r, std::span<T>(out.data() + row_len * r, row_len));
  });
  return out;
}

// Runs row(r) for every row: in order on the calling thread under the serial rule, else in parallel
// (each row writes only its own slices of the caller's buffers).
template <class F>
void for_each_row(std::uint32_t width, std::uint32_t height, F&& row) {
  if (run_serially(width, height)) {
    for (std::uint32_t r = 0; r < height; ++r) row(r);
    return;
  }
  tbb::parallel_for(std::uint32_t{0}, height, [&](std::uint32_t r) {
    orvane_core_base::numeric::PoolTaskMark mark;
    row(r);
  });
}

}  // namespace orvane_core::camera::row_rule
