#include "orvane_core/geometry/batch_resection/pose_ransac.hpp"

#include <cmath>

#include "orvane_core/geometry/batch_resection/blocked_ransac.hpp"

namespace orvane_core::geometry::batch_resection {

namespace ap = orvane_core::geometry::absolute_pose;

std::optional<ap::AbsolutePoseEstimate> estimate_pose_blocked(std::span<const Vec3> bearings,
                                                              std::span<const Vec3> points,
                                                              const ap::AbsolutePoseOptions& options, bool parallel) {
  const std::size_t n = bearings.size();
  if (points.size() != n || n < 3) return std::nullopt;
  const double cos_bound = std::cos(options.max_angular_error);
  ransac::LoRansacSettings settings{3, 3, options.confidence, options.seed, options.max_iterations,
                                    options.local_optimization};
  auto solve = [&](std::span<const std::size_t> sample, std::vector<CameraPose>& out) {
    const std::array<Vec3, 3> b{bearings[sample[0]], bearings[sample[1]], bearings[sample[2]]};
    const std::array<Vec3, 3> x{points[sample[0]], points[sample[1]], points[sample[2]]};
    out = ap::p3p_solve(b, x);
  };
  auto score = [&](const CameraPose& pose, std::span<std::uint8_t> mask) {
    return ap::score_pose(pose, bearings, points, cos_bound, mask);
  };
  auto refit = [&](const CameraPose& current, std::span<const std::size_t> inliers) -> std::optional<CameraPose> {
    return ap::local_optimize(current, bearings, points, inliers);
  };
  auto best = blocked_lo_ransac<CameraPose>(n, settings, solve, score, refit, parallel);
  if (!best || best->count < options.min_inliers) return std::nullopt;
  return ap::AbsolutePoseEstimate{best->model.rotation, best->model.translation, std::move(best->mask),
                                  best->iterations};
}

}  // namespace orvane_core::geometry::batch_resection
