#pragma once

#include <optional>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

namespace orvane_core::reconstruction::triangulation::point_or_bearing {

using camera::Mat2x3;
using camera::Vec2;
using orvane_core_base::geometry::Vec3;

// An observation as a unit world ray with its pixel-noise weight: `weight` maps a small world-frame
// change of `direction` to pixels divided by the noise.
struct ObservedRay {
  Vec3 direction{};
  Mat2x3 weight{};
};

// The world ray and weight of the pixel (x, y) seen by `camera` under the world-to-camera rotation,
// with per-axis pixel noise `sigma_px`. Nothing when `sigma_px` is not finite and positive, the pixel
// has no ray, the ray does not reproject within 0.001 px of the pixel, the pixel Jacobian is not
// available, or a number of the result is not finite.
std::optional<ObservedRay> observed_ray(const camera::intrinsics::CameraIntrinsics& camera,
                                        const orvane_core_base::geometry::RotQuaternion& world_to_camera,
                                        const Vec2& pixel, double sigma_px);

}  // namespace orvane_core::reconstruction::triangulation::point_or_bearing
