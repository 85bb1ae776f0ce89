#pragma once

// A team of pool threads that stays awake through a stretch of data-parallel loops with serial work
// between them (one solve, one growth call), so that a loop after a short serial stretch starts at once
// instead of waiting for the pool's workers to wake. It only changes who runs a loop's ranges and when:
// each range writes slots of its own and the sums stay with the caller, so no result depends on it.
//
// A `PoolTeamScope` opens a team on the calling thread when the pool offers it more than one thread and
// no team is open there yet; while it is open, `for_each_range` on that thread hands its loops to the
// team. Up to width − 1 member tasks run on the task arena, each marked as a pool task, and wait for
// loops by spinning. The caller posts a loop, works its ranges too and returns once every range is
// done: it never waits for a member to arrive, so a member that starts late, or never (every worker busy
// elsewhere), only leaves its ranges to the others. Each thread first works a contiguous block of the
// ranges, the same block in every loop of the same size (a loop's data stays in one core's cache from
// loop to loop), then takes what is left of the others' blocks from their ends. A member that has had no
// loop for a while goes back to the pool; the next loop starts a new one in its place.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <tbb/task_group.h>

namespace orvane_core::geometry::bundle_adjust {

class PoolTeam {
 public:
  using RangeFn = void (*)(const void* body, std::size_t lo, std::size_t hi);

  // width ≥ 2 threads, the caller's included.
  explicit PoolTeam(std::size_t width);
  ~PoolTeam();
  PoolTeam(const PoolTeam&) = delete;
  PoolTeam& operator=(const PoolTeam&) = delete;

  std::size_t width() const { return width_; }

  // fn(body, lo, hi) over [0, n) in ranges of `grain` indexes (more when there would be over 2²⁰ of
  // them), each exactly once, on the caller and the members. Returns when every range is done; the first
  // exception a range threw is then thrown again here (ranges after it may be skipped). Called only by
  // the thread that made the team, never from inside one of its ranges.
  void run(std::size_t n, std::size_t grain, RangeFn fn, const void* body);

  // The team open on the calling thread, or null; null inside a pool task.
  static PoolTeam* current();

  // Members started so far (tests).
  std::size_t members_started() const { return started_.load(std::memory_order_relaxed); }

 private:
  friend class PoolTeamScope;
  struct alignas(64) Cursor {
    // The loop's tag (24 bits), the block's end and its next range (20 bits each).
    std::atomic<std::uint64_t> word{0};
  };
  struct alignas(64) Slot {
    std::atomic<std::uint8_t> live{0};  // a member task for the slot is queued or running
  };

  void member(std::size_t slot);
  void start_members();
  // Claims and runs ranges of loop `tag` from slot's own block, then from the others'; returns how many.
  std::size_t work(std::size_t slot, std::uint32_t tag);
  void run_range(std::size_t r);

  const std::size_t width_;
  const std::thread::id owner_;
  std::unique_ptr<Cursor[]> cursors_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint32_t> tag_{0};
  std::atomic<bool> stop_{false};
  alignas(64) std::atomic<std::size_t> done_{0};
  alignas(64) std::atomic<bool> failed_{false};
  std::atomic<std::size_t> started_{0};
  // The posted loop; rewritten only once every range of the one before is done.
  RangeFn fn_ = nullptr;
  const void* body_ = nullptr;
  std::size_t n_ = 0, step_ = 1, ranges_ = 0;
  std::mutex error_mutex_;
  std::exception_ptr error_;
  tbb::task_group group_;
};

// Opens a team for the calling thread's loops while it lives, unless one is open there already or the
// pool offers one thread (inside a pool task, or a limit of 1): then it does nothing.
class PoolTeamScope {
 public:
  PoolTeamScope();
  ~PoolTeamScope();
  PoolTeamScope(const PoolTeamScope&) = delete;
  PoolTeamScope& operator=(const PoolTeamScope&) = delete;

  PoolTeam* team() const { return team_.get(); }

 private:
  std::unique_ptr<PoolTeam> team_;
};

}  // namespace orvane_core::geometry::bundle_adjust
