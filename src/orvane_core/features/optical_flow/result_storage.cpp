#include "orvane_core/features/optical_flow/result_storage.hpp"

#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace orvane_core::features::optical_flow {

namespace {

constexpr std::align_val_t kAlignment{64};

void release(float* p) { ::operator delete(p, kAlignment); }

struct Spare {
  float* data;
  std::size_t bytes;
};

// Freed storage by size, newest last; the oldest go first when the spares would exceed their budget.
class Spares {
 public:
  float* take(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = kept_.size(); i-- > 0;)
      if (kept_[i].bytes == bytes) {
        float* p = kept_[i].data;
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        total_ -= bytes;
        return p;
      }
    return nullptr;
  }
  void give(float* p, std::size_t bytes) {
    std::vector<Spare> freed;
    {
      const std::lock_guard lock(mutex_);
      if (bytes > kResultSpareBytes) {
        freed.push_back({p, bytes});
      } else {
        kept_.push_back({p, bytes});
        total_ += bytes;
        std::size_t drop = 0;
        while (total_ > kResultSpareBytes) total_ -= kept_[drop++].bytes;
        freed.assign(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
      }
    }
    for (const Spare& s : freed) release(s.data);
  }

 private:
  std::mutex mutex_;
  std::vector<Spare> kept_;
  std::size_t total_ = 0;
};

// Never destroyed: a result may be freed while the process exits, after static destructors have run.
Spares& spares() {
  static Spares* const s = new Spares;
  return *s;
}

}  // namespace

void ResultStorage::Release::operator()(float* p) const noexcept { spares().give(p, bytes); }

ResultStorage ResultStorage::for_overwrite(std::size_t n) {
  ResultStorage out;
  if (n == 0) return out;
  if (n > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
  const std::size_t bytes = n * sizeof(float);
  float* p = spares().take(bytes);
  // Fresh storage is left untouched: its pages are mapped in by the tasks that write it, side by side.
  if (p == nullptr) p = static_cast<float*>(::operator new(bytes, kAlignment));
  out.data_ = std::unique_ptr<float[], Release>(p, Release(bytes));
  out.size_ = n;
  return out;
}

}  // namespace orvane_core::features::optical_flow
