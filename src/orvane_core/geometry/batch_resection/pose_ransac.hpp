#pragma once

#include <optional>
#include <span>

#include "orvane_core/geometry/absolute_pose/absolute_pose.hpp"

// The absolute-pose RANSAC of absolute_pose.hpp with its hypotheses scored a block at a time on the
// pool: the same samples, the same refits and the same stop, so the same estimate bit for bit on any
// number of threads.
namespace orvane_core::geometry::batch_resection {

using orvane_core_base::geometry::Vec3;

// estimate_absolute_pose's answer; on the pool when `parallel`, else on the calling thread.
std::optional<absolute_pose::AbsolutePoseEstimate> estimate_pose_blocked(std::span<const Vec3> bearings,
                                                                         std::span<const Vec3> points,
                                                                         const absolute_pose::AbsolutePoseOptions& options,
                                                                         bool parallel);

}  // namespace orvane_core::geometry::batch_resection
