#pragma once

// Storage for the lists of flow results handed over to their callers (such as NumPy arrays), left
// uninitialised for a fill that writes every value. Freed storage stays among the spares for the next
// results of its size, whose pages are mapped in already; fresh storage is mapped in by the tasks that
// fill it, where a cleared list would fault and clear every page on one thread first. (Huge pages cost
// more here: the kernel clears and may compact for each on the faulting thread.)

#include <cstddef>
#include <memory>
#include <span>

namespace orvane_core::features::optical_flow {

// At most this much freed storage is kept as spares.
inline constexpr std::size_t kResultSpareBytes = std::size_t{64} << 20;

class ResultStorage {
 public:
  ResultStorage() = default;
  // n values, uninitialised: a spare of that size where there is one, else fresh storage.
  static ResultStorage for_overwrite(std::size_t n);

  std::size_t size() const { return size_; }
  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  std::span<float> span() { return {data_.get(), size_}; }

 private:
  struct Release {
    Release() noexcept : bytes(0) {}
    explicit Release(std::size_t b) noexcept : bytes(b) {}
    void operator()(float* p) const noexcept;
    std::size_t bytes;
  };
  std::unique_ptr<float[], Release> data_;
  std::size_t size_ = 0;
};

}  // namespace orvane_core::features::optical_flow
