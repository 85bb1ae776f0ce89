#pragma once

#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core::camera {

// The 3-D viewer's virtual camera, in the frame of every image pose: X right, Y up, looking along −Z,
// with a world-to-camera rotation. A view can be copied from, or compared with, a photograph's pose.
struct Camera {
  orvane_core_base::geometry::RotQuaternion orientation;      // world-to-camera rotation R
  orvane_core_base::geometry::Vec3 position{0.0, 0.0, 0.0};   // camera centre in world coordinates
  double distance = 1.0;                    // orbit distance to the target along forward

  // A camera at `eye` facing `target`, its up as close to `up` as the view allows. The distance is
  // |target − eye|, but at least 0.1.
  static Camera look_at(const orvane_core_base::geometry::Vec3& eye, const orvane_core_base::geometry::Vec3& target, const orvane_core_base::geometry::Vec3& up);
  // The world-to-camera rotation with rows right, up, −f for the unit forward f. When f is parallel to
  // `up` (|f × up| < 1e-10), right comes from f × X, or f × Y when |f.x| ≥ 0.9.
  static orvane_core_base::geometry::RotQuaternion orientation_from_forward(const orvane_core_base::geometry::Vec3& forward, const orvane_core_base::geometry::Vec3& up);

  // World to camera: top-left block R, last column (−R·position, 1), last row (0, 0, 0, 1).
  orvane_core_base::geometry::Mat4 view_matrix() const;
  // Rᵀ·p + position.
  orvane_core_base::geometry::Vec3 camera_to_world(const orvane_core_base::geometry::Vec3& p) const;
  // R·(w − position).
  orvane_core_base::geometry::Vec3 world_to_camera(const orvane_core_base::geometry::Vec3& w) const;
  // The camera axes in world coordinates: Rᵀ·(1, 0, 0), Rᵀ·(0, 1, 0), Rᵀ·(0, 0, −1).
  orvane_core_base::geometry::Vec3 right() const;
  orvane_core_base::geometry::Vec3 up() const;
  orvane_core_base::geometry::Vec3 forward() const;
  // position + distance·forward.
  orvane_core_base::geometry::Vec3 target() const;
};

}  // namespace orvane_core::camera
