#include "orvane_core/features/sift/buffer_pool.hpp"

#include <algorithm>
#include <utility>

#include "orvane_archive_io/fresh_pages.hpp"
#include "orvane_core/features/sift/scale_space.hpp"

namespace orvane_core::features::sift {

namespace {

// Enough for every level of a one-megapixel photograph's doubled scale space.
constexpr std::size_t kMaxHeldBytes = std::size_t{256} << 20;

struct Pool {
  std::vector<std::vector<float>> buffers;  // each with size() == capacity()
  std::size_t bytes = 0;
};

Pool& pool() {
  thread_local Pool p;
  return p;
}

}  // namespace

std::vector<float> buffer_pool::take(std::size_t n) {
  if (n == 0) return {};
  Pool& p = pool();
  // The smallest buffer that holds n samples, so that large ones stay for large levels.
  std::size_t best = p.buffers.size();
  for (std::size_t i = 0; i < p.buffers.size(); ++i)
    if (p.buffers[i].size() >= n && (best == p.buffers.size() || p.buffers[i].size() < p.buffers[best].size()))
      best = i;
  if (best == p.buffers.size()) {
    // Huge pages for a fresh level: fewer faults on a thread's first scale space, and its pool goes back
    // to the system faster when the thread ends (four threads' pools of 16 views of 800 x 600: 5 ms, not 11).
    std::vector<float> v;
    orvane_archive_io::reserve_fresh(v, n);
    v.resize(n);
    return v;
  }
  std::vector<float> v = std::move(p.buffers[best]);
  p.buffers[best] = std::move(p.buffers.back());
  p.buffers.pop_back();
  p.bytes -= v.size() * sizeof(float);
  v.resize(n);  // shrinking writes nothing
  return v;
}

void buffer_pool::give_back(std::vector<float>&& buffer) {
  if (buffer.capacity() == 0) return;
  Pool& p = pool();
  // Filled up to its capacity once, so that a later take of any size up to it writes nothing.
  buffer.resize(buffer.capacity());
  const std::size_t b = buffer.size() * sizeof(float);
  if (b > kMaxHeldBytes) return;
  // Drop the smallest buffers first when the pool is full.
  while (p.bytes + b > kMaxHeldBytes && !p.buffers.empty()) {
    auto smallest = std::min_element(p.buffers.begin(), p.buffers.end(),
                                     [](const auto& x, const auto& y) { return x.size() < y.size(); });
    if (smallest->size() * sizeof(float) >= b) return;
    p.bytes -= smallest->size() * sizeof(float);
    *smallest = std::move(p.buffers.back());
    p.buffers.pop_back();
  }
  p.bytes += b;
  p.buffers.push_back(std::move(buffer));
}

std::size_t buffer_pool::held_bytes() { return pool().bytes; }

void recycle(ScaleSpace&& ss) {
  for (Octave& o : ss.octaves)
    for (GrayImage& level : o.levels) buffer_pool::give_back(std::move(level.data));
  ss.octaves.clear();
}

}  // namespace orvane_core::features::sift
