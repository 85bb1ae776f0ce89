#include "orvane_core/features/optical_flow/scratch_pool.hpp"

#include <utility>

namespace orvane_core::features::optical_flow {

namespace {

struct Pool {
  std::vector<std::vector<float>> free;
  std::size_t bytes = 0;
};

Pool& pool() {
  thread_local Pool p;
  return p;
}

}  // namespace

std::vector<float> take_scratch(std::size_t n) {
  Pool& p = pool();
  // The smallest pooled list that fits.
  std::size_t best = p.free.size();
  for (std::size_t i = 0; i < p.free.size(); ++i)
    if (p.free[i].capacity() >= n && (best == p.free.size() || p.free[i].capacity() < p.free[best].capacity()))
      best = i;
  if (best == p.free.size()) return std::vector<float>(n);
  std::vector<float> v = std::move(p.free[best]);
  p.free[best] = std::move(p.free.back());
  p.free.pop_back();
  p.bytes -= v.capacity() * sizeof(float);
  v.resize(n);
  return v;
}

void give_scratch(std::vector<float>&& values) {
  Pool& p = pool();
  const std::size_t bytes = values.capacity() * sizeof(float);
  if (bytes == 0 || p.bytes + bytes > kScratchPoolBytes) {
    std::vector<float>().swap(values);
    return;
  }
  p.bytes += bytes;
  p.free.push_back(std::move(values));
}

}  // namespace orvane_core::features::optical_flow
