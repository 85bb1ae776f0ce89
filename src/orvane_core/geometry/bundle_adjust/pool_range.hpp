#pragma once

// The data-parallel loops of the adjustment. Every index of a loop writes only slots of its own, and
// whatever the loop adds up is added afterwards on the calling thread in a fixed order, so neither the
// thread count nor the schedule shows in a result.

#include <algorithm>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::geometry::bundle_adjust {

// How many threads work started on this thread may use: 1 inside a pool task (batch work runs its
// adjustments inline), else the smaller of the arena's concurrency and the process-wide limit.
inline std::size_t pool_concurrency() {
  if (orvane_core_base::numeric::in_pool_task()) return 1;
  const auto arena = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  const std::size_t limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return std::max<std::size_t>(1, std::min(arena, limit));
}

inline bool pool_available() { return pool_concurrency() > 1; }

// body(begin, end) over [0, n): inline when not `parallel` or when n fits one grain, else in ranges of
// about `grain` indexes on the pool, each marked as a pool task so that nothing inside it nests.
template <class F>
void for_each_range(bool parallel, std::size_t n, std::size_t grain, const F& body) {
  if (n == 0) return;
  if (!parallel || n <= grain) {
    body(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
    orvane_core_base::numeric::PoolTaskMark mark;
    body(r.begin(), r.end());
  });
}

// The same through `affinity`: loops that pass one partitioner over the same range run each range on
// the thread that ran it last time, where its data still sits in cache. Only the schedule changes.
template <class F>
void for_each_range(bool parallel, std::size_t n, std::size_t grain, const F& body,
                    tbb::affinity_partitioner& affinity) {
  if (n == 0) return;
  if (!parallel || n <= grain) {
    body(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, grain),
      [&](const tbb::blocked_range<std::size_t>& r) {
        orvane_core_base::numeric::PoolTaskMark mark;
        body(r.begin(), r.end());
      },
      affinity);
}

}  // namespace orvane_core::geometry::bundle_adjust
