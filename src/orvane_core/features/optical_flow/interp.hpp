#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "orvane_core/features/optical_flow/gray_image.hpp"

namespace orvane_core::features::optical_flow {

// ⌊v⌋ as a 32-bit integer, saturating at the extremes; NaN gives 0.
inline std::int32_t saturating_floor_i32(float v) {
  if (std::isnan(v)) return 0;
  const float f = std::floor(v);
  if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

// The four clamped neighbours and the weights of one bilinear sample.
struct BilinearTap {
  std::size_t i00, i10, i01, i11;
  float fx, fy;

  float apply(const float* values) const {
    return (1.0f - fx) * (1.0f - fy) * values[i00] + fx * (1.0f - fy) * values[i10] +
           (1.0f - fx) * fy * values[i01] + fx * fy * values[i11];
  }
};

// The tap of (x, y) in pixel-centre coordinates on a W × H grid (both at least 1): grid coordinates
// x − 0.5, saturating floors, weights from the unclamped corner, corners clamped to the border.
inline BilinearTap bilinear_tap(std::uint32_t width, std::uint32_t height, float x, float y) {
  const float gx = x - 0.5f;
  const float gy = y - 0.5f;
  const std::int32_t x0 = saturating_floor_i32(gx);
  const std::int32_t y0 = saturating_floor_i32(gy);
  const std::int32_t x1 = x0 == std::numeric_limits<std::int32_t>::max() ? x0 : x0 + 1;
  const std::int32_t y1 = y0 == std::numeric_limits<std::int32_t>::max() ? y0 : y0 + 1;
  const auto clamp_to = [](std::int32_t i, std::uint32_t n) -> std::size_t {
    if (i < 0) return 0;
    const auto u = static_cast<std::uint32_t>(i);
    return u >= n ? n - 1 : u;
  };
  const std::size_t cx0 = clamp_to(x0, width), cx1 = clamp_to(x1, width);
  const std::size_t r0 = clamp_to(y0, height) * width, r1 = clamp_to(y1, height) * width;
  return BilinearTap{r0 + cx0, r0 + cx1, r1 + cx0, r1 + cx1, gx - static_cast<float>(x0),
                     gy - static_cast<float>(y0)};
}

// The bilinear sample of a row-major W × H grid at (x, y) in pixel-centre coordinates, clamping to the
// border pixels outside. A grid with no pixels has nothing to clamp to and reads as 0.
inline float sample_grid(const float* values, std::uint32_t width, std::uint32_t height, float x, float y) {
  if (width == 0 || height == 0) return 0.0f;
  return bilinear_tap(width, height, x, y).apply(values);
}

// The clamp-to-edge bilinear sample of `image` at (x, y); a pixel centre (c + 0.5, r + 0.5) gives the
// pixel's value exactly.
inline float sample_bilinear(const GrayImage& image, float x, float y) {
  return sample_grid(image.data.data(), image.width, image.height, x, y);
}

}  // namespace orvane_core::features::optical_flow
