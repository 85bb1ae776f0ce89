#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane_core/features/sift/scale_space.hpp"

namespace orvane_core::features::sift {

// The oriented keypoints of each localised keypoint (one per histogram peak of at least peak_ratio of
// the highest, ascending bin), each input's outputs together and in input order. Parallel per keypoint.
std::vector<SiftKeypoint> assign_orientations(const ScaleSpace& ss, std::span<const LocalizedKeypoint> keypoints,
                                              std::uint32_t orientation_bins, double peak_ratio);

// Six circular passes of [1, 4, 6, 4, 1] / 16.
std::vector<float> smooth_histogram(const std::vector<float>& hist);

// The accumulation window of one keypoint.
struct OrientationWindow {
  std::int64_t width = 0, height = 0;
  std::uint32_t bins = 0;
  std::int64_t xc = 0, yc = 0;
  std::int64_t radius = 0;
  float radius_sq = 0;
  float inv_two_sigma_sq = 0;
  float bins_per_radian = 0;
};

// The 8-lane accumulation of the gradient histogram (polynomial atan2 and exp, fused arithmetic).
void fill_orientation_hist_avx2(const float* level, const OrientationWindow& win, float* hist);

namespace detail {
std::vector<SiftKeypoint> orient_keypoint(const ScaleSpace& ss, const LocalizedKeypoint& kp, std::uint32_t bins,
                                          float peak_ratio, bool fused);
}  // namespace detail

}  // namespace orvane_core::features::sift
