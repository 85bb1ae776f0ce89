/*
 * Builds a camera from an eye and a target and converts points between world and camera
 * coordinates. The stored quaternion turns world directions into camera ones, so its conjugate,
 * the inverse for a unit quaternion, leads back. The position is kept in world coordinates, so it
 * is subtracted before the rotation one way and added after it the other way.
 */
#include "orvane_core/camera/viewport_camera.hpp"

#include <cmath>

namespace orvane_core::camera {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Mat4;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

namespace {

Vec3 normalized(const Vec3& v) {
  const double n = orvane_core_base::geometry::norm(v);
  return {v[0] / n, v[1] / n, v[2] / n};
}

}  // namespace

Camera Camera::look_at(const Vec3& eye, const Vec3& target, const Vec3& up) {
  const Vec3 d = target - eye;
  const double len = orvane_core_base::geometry::norm(d);
  // An eye equal to the target makes len zero, and the divisions then give a non-finite direction
  // and orientation.
  const Vec3 f{d[0] / len, d[1] / len, d[2] / len};
  Camera c;
  c.orientation = orientation_from_forward(f, up);
  c.position = eye;
  // Closer than 0.1 the camera still faces the target; only the orbit radius is held up.
  c.distance = len > 0.1 ? len : 0.1;
  return c;
}

RotQuaternion Camera::orientation_from_forward(const Vec3& f, const Vec3& up) {
  Vec3 r = orvane_core_base::geometry::cross(f, up);
  if (orvane_core_base::geometry::norm(r) >= 1e-10) {
    r = normalized(r);
  } else {
    // Crossing with X degenerates when f itself lies near X, hence the switch to Y. For f = (0,
    // -1, 0), f.x is 0 and f × X gives right = (0, 0, 1).
    r = std::abs(f[0]) < 0.9 ? orvane_core_base::geometry::cross(f, {1.0, 0.0, 0.0}) : orvane_core_base::geometry::cross(f, {0.0, 1.0, 0.0});
    r = normalized(r);
  }
  const Vec3 u = normalized(orvane_core_base::geometry::cross(r, f));
  const Mat3 m{{r, u, {-f[0], -f[1], -f[2]}}};
  return RotQuaternion::from_rotation_matrix(m);
}

Mat4 Camera::view_matrix() const {
  const Mat3 r = orientation.to_rotation_matrix();
  // A point p maps to R·(p - position) = R·p - R·position, so the offset must be rotated too; the
  // position itself then lands on the origin.
  const Vec3 t = -orvane_core_base::geometry::mul(r, position);
  Mat4 v{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) v[i][j] = r[i][j];
    v[i][3] = t[i];
  }
  v[3] = {0.0, 0.0, 0.0, 1.0};
  return v;
}

Vec3 Camera::camera_to_world(const Vec3& p) const { return orientation.conjugate().rotate_vector(p) + position; }

Vec3 Camera::world_to_camera(const Vec3& w) const { return orientation.rotate_vector(w - position); }

Vec3 Camera::right() const { return orientation.conjugate().rotate_vector({1.0, 0.0, 0.0}); }
Vec3 Camera::up() const { return orientation.conjugate().rotate_vector({0.0, 1.0, 0.0}); }
Vec3 Camera::forward() const { return orientation.conjugate().rotate_vector({0.0, 0.0, -1.0}); }

Vec3 Camera::target() const { return position + distance * forward(); }

}  // namespace orvane_core::camera
