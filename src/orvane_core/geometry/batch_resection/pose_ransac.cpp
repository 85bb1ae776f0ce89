/*
 * Hands the shared absolute-pose estimator a RANSAC loop to run, so that solving, scoring and
 * refitting stay the estimator's own and just the way hypotheses are run changes.
 */
#include "orvane_core/geometry/batch_resection/pose_ransac.hpp"

#include "orvane_core/geometry/batch_resection/blocked_ransac.hpp"

namespace orvane_core::geometry::batch_resection {

namespace ap = orvane_core::geometry::absolute_pose;

std::optional<ap::AbsolutePoseEstimate> estimate_pose_blocked(std::span<const Vec3> bearings,
                                                              std::span<const Vec3> points,
                                                              const ap::AbsolutePoseOptions& options, bool parallel) {
  return ap::estimate_absolute_pose_with(
      bearings, points, options,
      [parallel](std::size_t n, const ransac::LoRansacSettings& settings, auto& solve, auto& score, auto& refit) {
        // The model type is named because it appears in no argument and so cannot be deduced.
        return blocked_lo_ransac<CameraPose>(n, settings, solve, score, refit, parallel);
      });
}

}  // namespace orvane_core::geometry::batch_resection
