#pragma once

#include <cstdint>
#include <vector>

#include "orvane_core/features/optical_flow/gray_image.hpp"

namespace orvane_core::features::optical_flow {

// The pyramid step: a 6-tap Gaussian (unit σ, centred between two pixels) then 2× decimation, giving
// ⌊W/2⌋ × ⌊H/2⌋; taps outside the image clamp to the border.
GrayImage blur_downsample_2x(const GrayImage& image);

// Grey images halved level by level, finest first. Absolute level L is stored at L − base_level.
struct ImagePyramid {
  std::vector<GrayImage> levels;
  std::uint32_t base_level = 0;

  // A copy of `image` as level 0, then halvings until max(level_count, 1) levels are stored.
  static ImagePyramid build(const GrayImage& image, std::uint32_t level_count);
  // A copy of `image` as absolute level `level`, then `extra` halvings.
  static ImagePyramid build_from_level(const GrayImage& image, std::uint32_t level, std::uint32_t extra);
  // As above, taking `image` instead of copying it.
  static ImagePyramid build_from_level(GrayImage&& image, std::uint32_t level, std::uint32_t extra);
  // Absolute levels finest … coarsest of `image` (level 0); a finest level above 0 never copies the
  // image itself. The same values as build(image, coarsest + 1) at those levels.
  static ImagePyramid build_range(const GrayImage& image, std::uint32_t finest, std::uint32_t coarsest);

  // Absolute level L; outside the stored range is a contract break.
  const GrayImage& level(std::uint32_t absolute) const;
};

}  // namespace orvane_core::features::optical_flow
