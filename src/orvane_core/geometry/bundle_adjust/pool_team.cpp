#include "orvane_core/geometry/bundle_adjust/pool_team.hpp"

#include <algorithm>
#include <chrono>

#include <immintrin.h>

#include "orvane_core/geometry/bundle_adjust/pool_range.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::geometry::bundle_adjust {

namespace {

thread_local PoolTeam* t_team = nullptr;

constexpr std::uint64_t kFieldBits = 20;
constexpr std::uint64_t kFieldMask = (std::uint64_t{1} << kFieldBits) - 1;
constexpr std::uint32_t kTagMask = (std::uint32_t{1} << 24) - 1;
constexpr std::size_t kMaxRanges = kFieldMask;

std::uint64_t pack(std::uint32_t tag, std::uint64_t end, std::uint64_t next) {
  return (std::uint64_t{tag & kTagMask} << (2 * kFieldBits)) | (end << kFieldBits) | next;
}
std::uint32_t tag_of(std::uint64_t w) { return static_cast<std::uint32_t>(w >> (2 * kFieldBits)); }
std::size_t end_of(std::uint64_t w) { return static_cast<std::size_t>((w >> kFieldBits) & kFieldMask); }
std::size_t next_of(std::uint64_t w) { return static_cast<std::size_t>(w & kFieldMask); }

// A member looks this long without a loop before it hands its thread back to the pool, and past its first
// few looks it yields between them: the chain's checks and solves run beside the adjustments on every CPU,
// and a member spinning on one takes it from them (16 views of 800 x 600 on 5 CPUs about 1 % faster than
// with 5 ms and 200 us of spinning; on 15 CPUs the same).
constexpr auto kIdle = std::chrono::microseconds(300);

// The first range of slot s's block, of `ranges` cut into `width` blocks.
std::size_t block_begin(std::size_t s, std::size_t ranges, std::size_t width) { return s * ranges / width; }

}  // namespace

PoolTeam::PoolTeam(std::size_t width)
    : width_(std::max<std::size_t>(2, width)),
      owner_(std::this_thread::get_id()),
      cursors_(new Cursor[width_]),
      slots_(new Slot[width_]) {
  start_members();
}

PoolTeam::~PoolTeam() {
  stop_.store(true, std::memory_order_release);
  // Members still queued run here, on this thread, and return at once; running ones see the flag.
  group_.wait();
}

PoolTeam* PoolTeam::current() {
  if (orvane_core_base::numeric::in_pool_task()) return nullptr;
  return t_team;
}

void PoolTeam::start_members() {
  for (std::size_t s = 1; s < width_; ++s) {
    if (slots_[s].live.load(std::memory_order_acquire)) continue;
    slots_[s].live.store(1, std::memory_order_relaxed);
    group_.run([this, s] { member(s); });
  }
}

void PoolTeam::member(std::size_t slot) {
  // Queued members the maker itself picks up (while it waits inside the pool) only return.
  if (std::this_thread::get_id() != owner_ && !stop_.load(std::memory_order_acquire)) {
    started_.fetch_add(1, std::memory_order_relaxed);
    orvane_core_base::numeric::PoolTaskMark mark;
    // A new member helps with the loop posted last, if any of it is left.
    std::uint32_t seen = tag_.load(std::memory_order_acquire) - 1;
    auto idle_since = std::chrono::steady_clock::now();
    unsigned looks = 0;
    bool yielding = false;
    while (!stop_.load(std::memory_order_relaxed)) {
      const std::uint32_t tag = tag_.load(std::memory_order_acquire);
      if (tag != seen) {
        seen = tag;
        const std::size_t n = work(slot, tag);
        if (n) done_.fetch_add(n, std::memory_order_release);
        idle_since = std::chrono::steady_clock::now();
        looks = 0;
        yielding = false;
        continue;
      }
      if (yielding) {
        std::this_thread::yield();
      } else {
        _mm_pause();
      }
      if (++looks % 64 == 0) {
        if (std::chrono::steady_clock::now() - idle_since > kIdle) break;
        yielding = true;
      }
    }
  }
  slots_[slot].live.store(0, std::memory_order_release);
}

void PoolTeam::run_range(std::size_t r) {
  if (failed_.load(std::memory_order_relaxed)) return;
  const std::size_t lo = r * step_, hi = std::min(n_, lo + step_);
  try {
    fn_(body_, lo, hi);
  } catch (...) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (!error_) error_ = std::current_exception();
    failed_.store(true, std::memory_order_relaxed);
  }
}

std::size_t PoolTeam::work(std::size_t slot, std::uint32_t tag) {
  tag &= kTagMask;
  std::size_t count = 0;
  // Own block from its front.
  {
    std::atomic<std::uint64_t>& c = cursors_[slot].word;
    std::uint64_t w = c.load(std::memory_order_acquire);
    for (;;) {
      if (tag_of(w) != tag || next_of(w) >= end_of(w)) break;
      if (!c.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      run_range(next_of(w));
      ++count;
      w = c.load(std::memory_order_acquire);
    }
  }
  // Then the others' blocks from their ends, nearest slots first.
  for (std::size_t d = 1; d < width_; ++d) {
    std::atomic<std::uint64_t>& c = cursors_[(slot + d) % width_].word;
    std::uint64_t w = c.load(std::memory_order_acquire);
    for (;;) {
      if (tag_of(w) != tag || next_of(w) >= end_of(w)) break;
      const std::uint64_t taken = w - (std::uint64_t{1} << kFieldBits);
      if (!c.compare_exchange_weak(w, taken, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      run_range(end_of(taken));
      ++count;
      w = c.load(std::memory_order_acquire);
    }
  }
  return count;
}

void PoolTeam::run(std::size_t n, std::size_t grain, RangeFn fn, const void* body) {
  if (n == 0) return;
  std::size_t step = std::max<std::size_t>(1, grain);
  if ((n + step - 1) / step > kMaxRanges) step = (n + kMaxRanges - 1) / kMaxRanges;
  const std::size_t ranges = (n + step - 1) / step;
  fn_ = fn;
  body_ = body;
  n_ = n;
  step_ = step;
  ranges_ = ranges;
  failed_.store(false, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  const std::uint32_t tag = tag_.load(std::memory_order_relaxed) + 1;
  for (std::size_t s = 0; s < width_; ++s)
    cursors_[s].word.store(pack(tag, block_begin(s + 1, ranges, width_), block_begin(s, ranges, width_)),
                           std::memory_order_relaxed);
  tag_.store(tag, std::memory_order_release);
  // Members that went back to the pool are started again; this loop does not wait for them.
  start_members();
  std::size_t own = 0;
  {
    orvane_core_base::numeric::PoolTaskMark mark;
    own = work(0, tag);
  }
  if (own != ranges) {
    if (own) done_.fetch_add(own, std::memory_order_relaxed);
    unsigned looks = 0;
    while (done_.load(std::memory_order_acquire) != ranges) {
      if (++looks < 4096)
        _mm_pause();
      else
        std::this_thread::yield();
    }
  }
  if (failed_.load(std::memory_order_acquire)) {
    std::exception_ptr e;
    {
      std::lock_guard<std::mutex> lock(error_mutex_);
      std::swap(e, error_);
    }
    failed_.store(false, std::memory_order_relaxed);
    std::rethrow_exception(e);
  }
}

PoolTeamScope::PoolTeamScope() {
  if (t_team || orvane_core_base::numeric::in_pool_task()) return;
  const std::size_t width = pool_concurrency();
  if (width < 2) return;
  team_ = std::make_unique<PoolTeam>(width);
  t_team = team_.get();
}

PoolTeamScope::~PoolTeamScope() {
  if (!team_) return;
  // Cleared first: whatever this thread picks up while it waits for the members opens its own team.
  t_team = nullptr;
  team_.reset();
}

}  // namespace orvane_core::geometry::bundle_adjust
