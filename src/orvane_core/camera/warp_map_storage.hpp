#pragma once

// A warp map's coordinate storage: a caller's vector adopted as it is, or fresh storage left
// uninitialised for a builder that writes every value (clearing 16 MB serially before a parallel fill
// would cost more than the fill). Copies are deep.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace orvane_core::camera::warp_map {

class CoordinateStorage {
public:
  CoordinateStorage() = default;
  explicit CoordinateStorage(std::vector<float> values) noexcept;
  // Who maps in the pages of fresh large storage: the pool, before the fill, or the fill itself, when it
  // runs on the pool and writes from distant places at once (one parallel pass instead of two).
  enum class Pages { mapped_on_pool, mapped_by_fill };

  // n values, uninitialised. Large storage is the spare left by a freed map of the same size where there
  // is one (its pages are mapped in already); else it asks for huge pages and, with mapped_on_pool outside a
  // pool task with more than one thread allowed, has its pages mapped in on the pool, so that the fill
  // takes no faults.
  static CoordinateStorage for_overwrite(std::size_t n, Pages pages = Pages::mapped_on_pool);

  CoordinateStorage(const CoordinateStorage& other);
  CoordinateStorage& operator=(const CoordinateStorage& other);
  CoordinateStorage(CoordinateStorage&& other) noexcept;
  CoordinateStorage& operator=(CoordinateStorage&& other) noexcept;
  ~CoordinateStorage() = default;

  std::size_t size() const { return size_; }
  float* data() { return fresh_ ? fresh_.get() : adopted_.data(); }
  const float* data() const { return fresh_ ? fresh_.get() : adopted_.data(); }
  std::span<float> span() { return {data(), size_}; }
  std::span<const float> span() const { return {data(), size_}; }

private:
  struct Release {
    Release() noexcept : alignment(alignof(float)), bytes(0) {}
    Release(std::size_t a, std::size_t b) noexcept : alignment(a), bytes(b) {}
    void operator()(float* p) const noexcept;
    std::size_t alignment;
    std::size_t bytes;
  };
  std::unique_ptr<float[], Release> fresh_;
  std::vector<float> adopted_;
  std::size_t size_ = 0;
};

}  // namespace orvane_core::camera::warp_map
