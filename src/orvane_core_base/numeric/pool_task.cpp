/*
 * A per-thread flag that the guard sets and, when destroyed, returns to the value it found.
 */
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core_base::numeric {

namespace {
thread_local bool inside_pool_task = false;
}

bool in_pool_task() { return inside_pool_task; }

PoolTaskMark::PoolTaskMark() : previous_(inside_pool_task) { inside_pool_task = true; }
PoolTaskMark::~PoolTaskMark() { inside_pool_task = previous_; }

}  // namespace orvane_core_base::numeric
