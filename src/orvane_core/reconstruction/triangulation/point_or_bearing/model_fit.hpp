#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/reconstruction/triangulation/point_or_bearing/track.hpp"

namespace orvane_core::reconstruction::triangulation::point_or_bearing {

struct PointFitOptions {
  std::optional<double> soft_l1_scale;  // absent: plain least squares; else soft-L1 with this scale
  unsigned max_iterations = 20;  // accepted Levenberg-Marquardt steps per refinement
};

// Both models fitted to one track, the finite point in inverse depth about `anchor`.
struct PointBearingFit {
  Vec3 bearing{};
  double bearing_cost = 0.0;  // under the chosen loss
  Vec3 anchor{};
  Vec3 direction{};  // of the selected state, from the anchor
  double inverse_depth = 0.0;
  std::optional<Vec3> point;  // anchor + direction / inverse_depth when the inverse depth is positive
  double point_cost = 0.0;
  double depth_likelihood_ratio = 0.0;  // max(bearing_cost − point_cost, 0)
  std::size_t num_views = 0;
  bool in_front_of_all_cameras = false;
};

// Fits the bearing and the finite point of one track (seeded from `start`, the weighted midpoint and,
// when no candidate lies in front, a depth sweep along every ray) and keeps the better one within the
// bearing's cost. Nothing when fewer than two rays are usable or the bearing cost is not finite.
std::optional<PointBearingFit> fit_point_and_bearing(std::span<const Vec3> dirs, std::span<const Vec3> centers,
                                                     std::span<const Mat2x3> weights, std::optional<Vec3> start,
                                                     std::optional<Vec3> anchor, const PointFitOptions& options);

// fit_point_and_bearing of every track on the process-wide pool, in track order. `starts` and
// `anchors`, when given, hold one row per track; a row with a non-finite coordinate counts as absent.
std::vector<std::optional<PointBearingFit>> fit_point_and_bearing_batch(
    std::span<const Vec3> dirs, std::span<const Vec3> centers, std::span<const std::size_t> offsets,
    std::span<const Mat2x3> weights, std::optional<std::span<const Vec3>> starts,
    std::optional<std::span<const Vec3>> anchors, const PointFitOptions& options);

}  // namespace orvane_core::reconstruction::triangulation::point_or_bearing
