#pragma once

#include <optional>
#include <span>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/camera_types.hpp"

// Per-point projections over a whole list on the calling thread, for inner loops that already run inside
// a pool task: the model is chosen once per list instead of once per point. Each entry has the bits of
// the single-point method.
namespace orvane_core::camera::intrinsics {

// out[i] = camera.ray_to_pixel(rays[i]); the lengths must agree (a contract).
void ray_to_pixel_each(const CameraIntrinsics& camera, std::span<const Vec3> rays,
                       std::span<std::optional<Vec2>> out);

// out[i] = camera.ray_to_pixel_with_jacobian(points[i]); the lengths must agree (a contract).
void ray_to_pixel_with_jacobian_each(const CameraIntrinsics& camera, std::span<const Vec3> points,
                                     std::span<std::optional<PointJacobian>> out);

}  // namespace orvane_core::camera::intrinsics
