#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_core/features/sift/scale_space.hpp"

namespace orvane_core::features::sift {

using Descriptor = std::array<std::uint8_t, 128>;

// The 4 × 4 × 8 gradient histogram of a keypoint's rotated, scaled window, normalised, clamped at
// `clamp`, renormalised and quantised to bytes. Its octave must be complete. Zeros for an octave outside
// the scale space or a non-positive or non-finite cell width (`magnification` · scale).
Descriptor compute_descriptor(const ScaleSpace& ss, const SiftKeypoint& kp, float magnification, float clamp);

// compute_descriptor over `keypoints` in parallel, in keypoint order.
std::vector<Descriptor> compute_descriptors(const ScaleSpace& ss, std::span<const SiftKeypoint> keypoints,
                                            double magnification, double clamp);

// The window of one descriptor in its octave's level.
struct DescriptorWindow {
  std::int64_t width = 0, height = 0;
  std::int64_t xc = 0, yc = 0;
  float x = 0, y = 0;
  float sin_t = 0, cos_t = 0;
  float inv_w = 0;
  std::int64_t radius = 0;
  float bin_offset = 1.5f;
  float weight_factor = -0.125f;
  float bins_per_radian = 1.2732395f;
  float theta = 0;
};

// The 8-lane accumulation of the descriptor histogram (polynomial atan2 and exp, fused arithmetic).
void fill_desc_hist_avx2(const float* level, const DescriptorWindow& win, float* hist);

namespace detail {
Descriptor compute_descriptor_with(const ScaleSpace& ss, const SiftKeypoint& kp, float magnification, float clamp,
                                   bool fused);
}  // namespace detail

}  // namespace orvane_core::features::sift
