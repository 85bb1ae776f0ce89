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

#include "orvane_core/geometry/bundle_adjust/pool_team.hpp"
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

namespace detail {

template <class F>
void call_range(const void* body, std::size_t lo, std::size_t hi) {
  (*static_cast<const F*>(body))(lo, hi);
}

// Whether the loop runs whole on the calling thread: not `parallel`, one grain, or inside a pool task
// (nothing nests). Otherwise it goes to the team open on this thread, if any (true as well).
template <class F>
bool inline_or_team(bool parallel, std::size_t n, std::size_t grain, const F& body) {
  if (!parallel || n <= grain || orvane_core_base::numeric::in_pool_task()) {
    body(std::size_t{0}, n);
    return true;
  }
  if (PoolTeam* team = PoolTeam::current()) {
    team->run(n, grain, &call_range<F>, &body);
    return true;
  }
  return false;
}

}  // namespace detail

// body(begin, end) over [0, n): inline when not `parallel`, when n fits one grain or inside a pool
// task; else in ranges of about `grain` indexes, by the team open on this thread (pool_team.hpp) or on
// the pool, each marked as a pool task so that nothing inside it nests.
template <class F>
void for_each_range(bool parallel, std::size_t n, std::size_t grain, const F& body) {
  if (n == 0) return;
  if (detail::inline_or_team(parallel, n, grain, body)) return;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
    orvane_core_base::numeric::PoolTaskMark mark;
    body(r.begin(), r.end());
  });
}

// The same through `affinity`: loops that pass one partitioner over the same range run each range on
// the thread that ran it last time, where its data still sits in cache (a team does so by its blocks).
// Only the schedule changes.
template <class F>
void for_each_range(bool parallel, std::size_t n, std::size_t grain, const F& body,
                    tbb::affinity_partitioner& affinity) {
  if (n == 0) return;
  if (detail::inline_or_team(parallel, n, grain, body)) return;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, grain),
      [&](const tbb::blocked_range<std::size_t>& r) {
        orvane_core_base::numeric::PoolTaskMark mark;
        body(r.begin(), r.end());
      },
      affinity);
}

}  // namespace orvane_core::geometry::bundle_adjust
