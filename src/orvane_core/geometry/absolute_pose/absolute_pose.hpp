#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/geometry/pose_types.hpp"
#include "orvane_core/geometry/ransac/lo_ransac.hpp"

// Absolute pose from bearing–point correspondences: the P3P minimal solver (Lambda Twist) and its
// locally optimised RANSAC estimator with an angular inlier test.
namespace orvane_core::geometry::absolute_pose {

using orvane_core_base::geometry::Vec3;

struct AbsolutePoseOptions {
  double max_angular_error = 0.0;  // radians; callers derive it as atan(max_error_px / mean focal)
  double confidence = 0.999;
  std::size_t min_inliers = 6;
  std::uint64_t seed = 0;
  std::uint32_t max_iterations = 50000;
  bool local_optimization = true;
};

struct AbsolutePoseEstimate {
  orvane_core_base::geometry::RotQuaternion rotation;
  Vec3 translation{};
  std::vector<std::uint8_t> inliers;  // one flag per correspondence
  std::uint32_t iterations = 0;
};

// The inliers of `pose`: unit bearings within the angle whose cosine is `cos_bound` of their transformed
// points, marked 1 in `mask` (as long as the bearings); their count.
std::size_t score_pose(const CameraPose& pose, std::span<const Vec3> bearings, std::span<const Vec3> points,
                       double cos_bound, std::span<std::uint8_t> mask);

// `start` refined by Gauss–Newton on the given inliers' directions, summed in inlier order.
CameraPose local_optimize(const CameraPose& start, std::span<const Vec3> bearings, std::span<const Vec3> points,
                          std::span<const std::size_t> inliers);

// Up to four world-to-camera poses from three bearings (any length) and three world points; empty for
// non-finite input, short or (anti)parallel bearings, coincident or collinear points.
std::vector<CameraPose> p3p_solve(const std::array<Vec3, 3>& bearings, const std::array<Vec3, 3>& points);

// The pose with the most unit bearings within `max_angular_error` of their transformed points, each new
// best refined by Gauss–Newton on its inliers; nothing below `min_inliers`.
std::optional<AbsolutePoseEstimate> estimate_absolute_pose(std::span<const Vec3> bearings,
                                                           std::span<const Vec3> points,
                                                           const AbsolutePoseOptions& options);

// estimate_absolute_pose with the RANSAC loop given: `run(n, settings, solve, score, refit)` returns the
// best as ransac::lo_ransac does (the loop on the pool keeps its answer bit for bit).
template <class Run>
std::optional<AbsolutePoseEstimate> estimate_absolute_pose_with(std::span<const Vec3> bearings,
                                                                std::span<const Vec3> points,
                                                                const AbsolutePoseOptions& options, Run&& run) {
  const std::size_t n = bearings.size();
  if (points.size() != n || n < 3) return std::nullopt;
  const double cos_bound = std::cos(options.max_angular_error);
  const ransac::LoRansacSettings settings{3, 3, options.confidence, options.seed, options.max_iterations,
                                          options.local_optimization};
  auto solve = [&](std::span<const std::size_t> sample, std::vector<CameraPose>& out) {
    const std::array<Vec3, 3> b{bearings[sample[0]], bearings[sample[1]], bearings[sample[2]]};
    const std::array<Vec3, 3> x{points[sample[0]], points[sample[1]], points[sample[2]]};
    out = p3p_solve(b, x);
  };
  auto score = [&](const CameraPose& pose, std::span<std::uint8_t> mask) {
    return score_pose(pose, bearings, points, cos_bound, mask);
  };
  auto refit = [&](const CameraPose& current, std::span<const std::size_t> inliers) -> std::optional<CameraPose> {
    return local_optimize(current, bearings, points, inliers);
  };
  auto best = run(n, settings, solve, score, refit);
  if (!best || best->count < options.min_inliers) return std::nullopt;
  return AbsolutePoseEstimate{best->model.rotation, best->model.translation, std::move(best->mask),
                              best->iterations};
}

}  // namespace orvane_core::geometry::absolute_pose
