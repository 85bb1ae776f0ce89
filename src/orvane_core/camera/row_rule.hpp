#pragma once

// The one rule for per-pixel work: serial at or below 2048 destination pixels, inside a pool task or with
// one thread allowed, else rows in parallel on the pool, each into its own slice of the output, in row
// order. Both ways give the same values because rows are independent.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <sys/mman.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::camera::row_rule {

inline constexpr std::uint64_t kSerialPixelLimit = 2048;

// Whether a parallel loop here can run on more than one thread: not from inside a pool task, and with
// more than one thread allowed. Otherwise the pool would only add its task overhead to the same work.
inline bool pool_parallel() {
  return !orvane_core_base::numeric::in_pool_task() && tbb::this_task_arena::max_concurrency() > 1 &&
         tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) > 1;
}

inline bool run_serially(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height <= kSerialPixelLimit || !pool_parallel();
}

// Asks the kernel to map in, in parallel, the whole pages of the `bytes` bytes of reserved storage at
// `data`. Only advice (MADV_POPULATE_WRITE; a kernel without it refuses and the fill faults the pages as
// before): nothing is written through C++, so the storage stays untouched until the vector fills it.
inline void prefault(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  // Alone, a thread gains nothing over faulting the pages inside the fill.
  if (bytes < 4 * kChunk || tbb::this_task_arena::max_concurrency() < 2 ||
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) < 2)
    return;
  const auto base = reinterpret_cast<std::uintptr_t>(data);
  tbb::parallel_for(std::size_t{0}, (bytes + kChunk - 1) / kChunk, [&](std::size_t c) {
    const std::uintptr_t lo = (base + c * kChunk + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t hi = (base + std::min(bytes, (c + 1) * kChunk)) & ~(kPage - 1);
#ifdef MADV_POPULATE_WRITE
    if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
#endif
  });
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
  // Each row fills its own zero-filled slice of the one output, so nothing is copied afterwards. A large
  // fresh buffer's pages are first touched in parallel: faulting them in one by one inside the serial
  // zero fill would cost several times the fill itself.
  out.reserve(row_len * height);
  prefault(out.data(), row_len * height * sizeof(T));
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
