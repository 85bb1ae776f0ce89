#pragma once

namespace orvane_core_base::numeric {

// Whether the calling thread is running a task of the process-wide data-parallel pool that marked itself.
// Per-pixel work checks it to run serially instead of nesting another parallel loop.
bool in_pool_task();

// Marks the calling thread as inside a pool task for the guard's lifetime; guards nest.
class PoolTaskMark {
public:
  PoolTaskMark();
  ~PoolTaskMark();
  PoolTaskMark(const PoolTaskMark&) = delete;
  PoolTaskMark& operator=(const PoolTaskMark&) = delete;

private:
  bool previous_;
};

}  // namespace orvane_core_base::numeric
