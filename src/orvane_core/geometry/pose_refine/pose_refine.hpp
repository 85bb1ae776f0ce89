#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/camera_types.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

// Refinement of one image's world-to-camera pose against its 2D–3D correspondences: Levenberg–Marquardt
// on the pixel error over trimmed rounds, then a last fit on the pixel inliers.
namespace orvane_core::geometry::pose_refine {

using orvane_core::camera::PointJacobian;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;
using Pixel = std::array<double, 2>;
using Pose6 = std::array<double, 6>;  // rotation vector, then translation

struct RefinedPose {
  RotQuaternion rotation;
  Vec3 translation{};
  double inlier_fraction = 0.0;
};

// `trim_rounds` fits on the correspondences whose residual is within the `keep_fraction` quantile
// (which must lie in [0, 1]), then a fit on those strictly below `inlier_px` when there are at least 6.
RefinedPose refine_absolute_pose(const CameraIntrinsics& camera, std::span<const Pixel> uv,
                                 std::span<const Vec3> points, const RotQuaternion& rotation, const Vec3& translation,
                                 std::size_t trim_rounds, double keep_fraction, double inlier_px);

// At most 30 linearisations with a damping ladder; fewer than 3 indexes leave the pose unchanged.
Pose6 lm_fit(const CameraIntrinsics& camera, std::span<const Pixel> uv, std::span<const Vec3> points,
             std::span<const std::size_t> subset, const Pose6& pose);

// Σ squared pixel residuals over `subset` (1e12 for a point without a pixel).
double cost(const CameraIntrinsics& camera, std::span<const Pixel> uv, std::span<const Vec3> points,
            std::span<const std::size_t> subset, const RotQuaternion& q, const Vec3& t);

// One hypot per correspondence, 1e6 where the camera gives no pixel.
std::vector<double> residual_norms(const CameraIntrinsics& camera, std::span<const Pixel> uv,
                                   std::span<const Vec3> points, const RotQuaternion& q, const Vec3& t);

// The pixel of a camera-frame point with its 2×3 Jacobian: the camera's analytic one, or central
// differences with step 1e-6·|Xc|.
std::optional<PointJacobian> project_with_jac(const CameraIntrinsics& camera, const Vec3& point, bool analytic);

// The linearly interpolated q-quantile (0.0 for no values); values sort NaN last. q outside [0, 1] or
// NaN is a contract break.
double quantile(std::span<const double> values, double q);

// The rotation-vector conversions used here (rotation at most π; identity below |h|² ≤ 2⁻¹⁰⁴).
Vec3 quaternion_to_rotation_vector(const RotQuaternion& q);
RotQuaternion rotation_vector_to_quaternion(const Vec3& v);

}  // namespace orvane_core::geometry::pose_refine
