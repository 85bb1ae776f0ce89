#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

// A camera's world-to-camera rotation from bearings alone: the least-squares rotation taking each
// world direction to its camera ray, trimmed to the best 60 % over four rounds, with inliers judged
// by angle against 3 px turned into radians with the camera's pixel scale.
namespace orvane_core::geometry::resect_images {

struct RotationEstimate {
  orvane_core_base::geometry::RotQuaternion rotation;
  std::size_t inliers = 0;
  double inlier_fraction = 0.0;
};

// `directions` (world) and `rays` (canonical camera frame) are parallel unit vectors, at least three.
// Fails with "the bearings span no measurable angle" when the directions spread no more than one pixel's
// angle around their mean, or no rotation can be formed.
std::expected<RotationEstimate, std::string> rotation_estimate(
    std::span<const orvane_core_base::geometry::Vec3> directions,
    std::span<const orvane_core_base::geometry::Vec3> rays,
    const orvane_core::camera::intrinsics::CameraIntrinsics& camera);

}  // namespace orvane_core::geometry::resect_images
