/*
 * Keeps spare float lists per thread and hands out the smallest that fits, moving it out of the
 * pool until it is given back. Each thread has its own pool, so no lock is needed; a list given
 * back on another thread joins that thread's pool.
 */
#include "orvane_core/features/optical_flow/scratch_pool.hpp"

#include <utility>

namespace orvane_core::features::optical_flow {

namespace {

struct Pool {
  std::vector<std::vector<float>> free;
  // Counts the capacities in `free`, not the sizes, to match the memory held.
  std::size_t bytes = 0;

  // The smallest pooled list that fits, or an empty list.
  std::vector<float> take(std::size_t n) {
    std::size_t best = free.size();
    for (std::size_t i = 0; i < free.size(); ++i)
      if (free[i].capacity() >= n && (best == free.size() || free[i].capacity() < free[best].capacity())) best = i;
    if (best == free.size()) return {};
    std::vector<float> v = std::move(free[best]);
    // take scans the whole list, so order is free and the last entry can fill the gap.
    free[best] = std::move(free.back());
    free.pop_back();
    bytes -= v.capacity() * sizeof(float);
    return v;
  }

  void give(std::vector<float>&& values) {
    const std::size_t b = values.capacity() * sizeof(float);
    if (b == 0 || bytes + b > kScratchPoolBytes) {
      // The swap frees the storage here instead of leaving it with the caller's list.
      std::vector<float>().swap(values);
      return;
    }
    bytes += b;
    free.push_back(std::move(values));
  }
};

Pool& pool() {
  thread_local Pool p;
  return p;
}

}  // namespace

std::vector<float> take_pooled_scratch(std::size_t n) {
  std::vector<float> v = pool().take(n);
  // Growing within the capacity writes only the added tail.
  if (v.capacity() != 0) v.resize(n);
  return v;
}

std::vector<float> take_scratch(std::size_t n) {
  std::vector<float> v = take_pooled_scratch(n);
  if (v.capacity() == 0) return std::vector<float>(n);
  return v;
}

void give_scratch(std::vector<float>&& values) { pool().give(std::move(values)); }

}  // namespace orvane_core::features::optical_flow
