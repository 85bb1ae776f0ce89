#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace orvane_progress {

// A bare count of finished work items that another thread reads while a kernel runs. Shared by
// reference count, so the cell outlives whichever holder lets go first.
using CounterCell = std::shared_ptr<std::atomic<std::uint64_t>>;

inline CounterCell make_counter_cell() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// Adds one finished item; a kernel given no cell counts nothing.
inline void bump(const CounterCell& cell) {
  if (cell) cell->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace orvane_progress
