#include "orvane_core/camera/warp_map_storage.hpp"

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "orvane_archive_io/fresh_pages.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::camera::warp_map {

namespace {

constexpr std::size_t kHuge = orvane_archive_io::kHugePageHintBytes;
// Storage of this size or more starts on a huge page, and up to the largest spare is kept when freed.
constexpr std::size_t kLarge = 2 * kHuge;
constexpr std::size_t kLargestSpare = std::size_t{64} << 20;

struct Buffer {
  void* data = nullptr;
  std::size_t bytes = 0;
};

// The last two large buffers freed, for the next maps of their sizes: a map rebuilt per frame then reuses
// pages already mapped in, where fresh ones cost a fault and a clear each (dear on virtual machines).
class Spares {
public:
  // The newest spare of the size first.
  void* take(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    for (const std::size_t slot : {1 - oldest_, oldest_})
      if (kept_[slot].data && kept_[slot].bytes == bytes) return std::exchange(kept_[slot].data, nullptr);
    return nullptr;
  }
  // Keeps `data` in place of the older spare, which is handed back to be freed.
  Buffer give(void* data, std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    const std::size_t slot = !kept_[0].data ? 0 : !kept_[1].data ? 1 : oldest_;
    const Buffer out = kept_[slot];
    kept_[slot] = {data, bytes};
    oldest_ = 1 - slot;
    return out;
  }

private:
  std::mutex mutex_;
  std::array<Buffer, 2> kept_{};
  std::size_t oldest_ = 0;
};

// Never destroyed: maps may be freed during the process's exit, after static destructors have run.
Spares& spares() {
  static Spares* const s = new Spares;
  return *s;
}

void release(void* data, std::size_t alignment) { ::operator delete(data, std::align_val_t{alignment}); }

bool pool_usable() {
  return tbb::this_task_arena::max_concurrency() > 1 && !orvane_core_base::numeric::in_pool_task() &&
         tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) > 1;
}

// Maps in the pages of fresh storage, one task per huge page, so that no page is faulted by two tasks.
void populate_on_pool(void* data, std::size_t bytes) {
  auto* base = static_cast<std::uint8_t*>(data);
  const std::size_t chunks = (bytes + kHuge - 1) / kHuge;
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t k) {
    const std::size_t from = k * kHuge;
    orvane_archive_io::populate_pages(base + from, std::min(bytes, from + kHuge) - from);
  });
}

}  // namespace

void CoordinateStorage::Release::operator()(float* p) const noexcept {
  if (bytes >= kLarge && bytes <= kLargestSpare && alignment == kHuge) {
    const Buffer displaced = spares().give(p, bytes);
    if (displaced.data) release(displaced.data, kHuge);
    return;
  }
  release(p, alignment);
}

CoordinateStorage::CoordinateStorage(std::vector<float> values) noexcept
    : adopted_(std::move(values)), size_(adopted_.size()) {}

CoordinateStorage CoordinateStorage::for_overwrite(std::size_t n, Pages pages) {
  CoordinateStorage out;
  if (n == 0) return out;
  if (n > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
  const std::size_t bytes = n * sizeof(float);
  const bool large = bytes >= kLarge;
  const std::size_t alignment = large ? kHuge : std::size_t{64};
  if (large && bytes <= kLargestSpare) {
    if (void* spare = spares().take(bytes)) {
      out.fresh_ = std::unique_ptr<float[], Release>(static_cast<float*>(spare), Release(alignment, bytes));
      out.size_ = n;
      return out;
    }
  }
  out.fresh_ = std::unique_ptr<float[], Release>(
      static_cast<float*>(::operator new(bytes, std::align_val_t{alignment})), Release(alignment, bytes));
  out.size_ = n;
  if (large) {
    orvane_archive_io::advise_huge_pages(out.fresh_.get(), bytes);
    if (pages == Pages::mapped_on_pool && pool_usable()) populate_on_pool(out.fresh_.get(), bytes);
  }
  return out;
}

CoordinateStorage::CoordinateStorage(const CoordinateStorage& other) : CoordinateStorage() {
  if (other.size_ == 0) return;
  *this = for_overwrite(other.size_);
  std::copy_n(other.data(), other.size_, data());
}

CoordinateStorage& CoordinateStorage::operator=(const CoordinateStorage& other) {
  if (this != &other) *this = CoordinateStorage(other);
  return *this;
}

CoordinateStorage::CoordinateStorage(CoordinateStorage&& other) noexcept
    : fresh_(std::move(other.fresh_)), adopted_(std::move(other.adopted_)), size_(std::exchange(other.size_, 0)) {}

CoordinateStorage& CoordinateStorage::operator=(CoordinateStorage&& other) noexcept {
  fresh_ = std::move(other.fresh_);
  adopted_ = std::move(other.adopted_);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

}  // namespace orvane_core::camera::warp_map
