#pragma once

// Blurred single-channel photographs for the patch reads along a ray, built once per image on first use.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/bench/nearby/sighting.hpp"
#include "orvane_core/camera/image.hpp"

namespace orvane_core::bench::nearby {

struct GreyImage {
  std::vector<float> pixels;  // width × height, row-major, grey levels 0–255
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
