#pragma once

// The one bit pairwise directions cannot state: whether a constellation must be reflected through the
// origin. Points with two or more rays are triangulated at the given centres and vote by their widest
// parallax on which side of their cameras they fall; the vote is exactly antisymmetric under c → −c.

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane_core::geometry::translation_averaging {

struct OrientationReading {
  double angw = 0.0;          // Σ θ_widest · (n_front − n_behind); negative says reflect
  std::size_t obs_front = 0;  // rays of counted points in front of their camera
  std::size_t obs_total = 0;  // rays of counted points
  double obs_frac = 0.0;
  double angw_per_obs = 0.0;
  double margin_frac = 1.0;
  std::size_t pts = 0;     // wider than the bound, in front of every camera
  std::size_t thin = 0;    // widest angle at or below the bound
  std::size_t behind = 0;  // wider than the bound, behind at least one camera
};

// `centres` and `rays_world` are flat xyz triples; points are grouped by first appearance. Unequal id
// lists, rays not three per id and a frame index past the centres are contract breaks.
OrientationReading orientation_reading(std::span<const double> centres, std::span<const double> rays_world,
                                       std::span<const std::uint32_t> point_of_ray,
                                       std::span<const std::uint32_t> frame_of_ray, double angular_bound);

}  // namespace orvane_core::geometry::translation_averaging
