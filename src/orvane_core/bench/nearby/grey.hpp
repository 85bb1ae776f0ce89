#pragma once

// Blurred single-channel photographs for the patch reads along a ray, built once per image on first use.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/bench/nearby/sighting.hpp"
#include "orvane_core/camera/image.hpp"

namespace orvane_core::bench::nearby {

// Bytes for a large image, on huge pages where the system offers them, so that a 12-Mpx image takes a
// few dozen page faults instead of twelve thousand; freed by free_image_bytes with the same size, which
// keeps the last two large buffers (up to 256 MiB each) for the next images of their size.
void* allocate_image_bytes(std::size_t bytes);
void free_image_bytes(void* p, std::size_t bytes) noexcept;

// Leaves the elements a resize adds uninitialised (the blur writes every pixel, and a 12-Mpx image is not
// cleared first for nothing), and takes its memory from allocate_image_bytes.
template <class T>
struct UninitialisedAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_image_bytes(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { free_image_bytes(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const UninitialisedAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};
using GreyPixels = std::vector<float, UninitialisedAllocator<float>>;

struct GreyImage {
  GreyPixels pixels;  // width × height, row-major, grey levels 0–255
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Bilinear in single precision with pixel centres at half-integers; none for a non-finite coordinate
  // or one whose four neighbours are not all inside the image.
  std::optional<float> sample(double x, double y) const {
    const float u = static_cast<float>(x) - 0.5f, v = static_cast<float>(y) - 0.5f;
    if (!std::isfinite(u) || !std::isfinite(v)) return std::nullopt;
    const float fu = std::floor(u), fv = std::floor(v);
    if (!(fu >= 0.0f) || !(fv >= 0.0f) || !(fu + 1.0f < static_cast<float>(width)) ||
        !(fv + 1.0f < static_cast<float>(height)))
      return std::nullopt;
    const std::size_t x0 = static_cast<std::size_t>(fu), y0 = static_cast<std::size_t>(fv);
    const float tx = u - fu, ty = v - fv;
    const float* row0 = pixels.data() + y0 * width + x0;
    const float* row1 = row0 + width;
    const float top = row0[0] + (row0[1] - row0[0]) * tx;
    const float bottom = row1[0] + (row1[1] - row1[0]) * tx;
    return top + (bottom - top) * ty;
  }
};

// Grey levels (RGB: (9798·R + 19235·G + 3735·B + 16384) >> 15; one or two channels: the first), blurred
// by a separable 9-tap Gaussian of σ = 1 px, rows first, borders reflected without repeating the edge.
// An image without rows or columns gives an empty image that no sample fits.
GreyImage blurred_grey(const camera::image::ImageU8& image);

// One slot per image of a reconstruction, each built at most once from level 0 of that image's pyramid
// by the first caller that asks; concurrent askers wait for it. Shared, never copied.
class GreyImages {
 public:
  explicit GreyImages(std::size_t count);
  GreyImages(const GreyImages&) = delete;
  GreyImages& operator=(const GreyImages&) = delete;

  // The grey image of images[index]; an index not below the slot count or the image list, or a pyramid
  // without levels, is a contract break.
  const GreyImage& get(std::span<const ProjectedImage> images, std::size_t index) const;
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::once_flag once;
    GreyImage image;
  };
  std::unique_ptr<Slot[]> slots_;
  std::size_t count_;
};

}  // namespace orvane_core::bench::nearby
