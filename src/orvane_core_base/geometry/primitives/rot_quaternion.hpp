#pragma once

#include <array>
#include <expected>

#include "orvane_core_base/geometry/primitives/geometry_error.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core_base::geometry {

// Roll about X, pitch about Y, yaw about Z, in radians: R = Rz(yaw)·Ry(pitch)·Rx(roll).
struct EulerAngles {
  double roll = 0.0;
  double pitch = 0.0;
  double yaw = 0.0;
};

// A unit quaternion (w; x, y, z) acting on vectors as q·v·q*. Components are always exchanged in the
// order W, X, Y, Z. As a pose rotation it is world-to-camera: camera point = R·X + t.
// q and −q are the same rotation and compare equal.
struct RotQuaternion {
  double w = 1.0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  // The identity.
  constexpr RotQuaternion() = default;
  // The four components divided by their Euclidean norm, scaled by the largest first when the sum of
  // squares would underflow or overflow (a zero norm gives non-finite components).
  RotQuaternion(double w, double x, double y, double z);

  // The components exactly as given, not normalised.
  static constexpr RotQuaternion unnormalized(double w, double x, double y, double z) {
    RotQuaternion q;
    q.w = w;
    q.x = x;
    q.y = y;
    q.z = z;
    return q;
  }

  static constexpr RotQuaternion identity() { return RotQuaternion{}; }
  // [w, x, y, z], normalised as by the constructor.
  static RotQuaternion from_wxyz_array(const std::array<double, 4>& wxyz);
  // Rotation by `angle` radians about `axis` (any length); fails when |axis| < 1e-12.
  static std::expected<RotQuaternion, GeometryError> from_axis_angle(const Vec3& axis, double angle);
  // The quaternion of a rotation matrix by the four-branch trace rule, which also fixes the sign:
  // w > 0 when the trace is positive, otherwise the largest diagonal's component is positive.
  // Not renormalised.
  static RotQuaternion from_rotation_matrix(const Mat3& r);

  constexpr std::array<double, 4> to_wxyz_array() const { return {w, x, y, z}; }
  // The rotation matrix, every entry in its four-square form.
  Mat3 to_rotation_matrix() const;
  // (roll, pitch, yaw); at gimbal lock yaw is 0.
  EulerAngles to_euler_angles() const;
  // The rotation angle in [0, π], equal for q and −q.
  double angle() const;
  // Spherical interpolation towards `other` along the shorter arc; t outside [0, 1] extrapolates.
  RotQuaternion slerp(const RotQuaternion& other, double t) const;
  // (w, −x, −y, −z).
  constexpr RotQuaternion inverse() const { return unnormalized(w, -x, -y, -z); }
  constexpr RotQuaternion conjugate() const { return inverse(); }
  // R·v.
  // Inline: the per-point loops of the estimators call it once per point and pass.
  Vec3 rotate_vector(const Vec3& v) const {
    const Vec3 u{x, y, z};
    const Vec3 c = 2.0 * cross(u, v);
    return v + w * c + cross(u, c);
  }
  // For the world-to-camera pose (this, t): the camera centre −Rᵀ·t.
  Vec3 camera_center(const Vec3& t) const;
};

// The Hamilton product a·b: b acts first, then a. Not renormalised.
RotQuaternion operator*(const RotQuaternion& a, const RotQuaternion& b);

// True when all four components differ by less than 1e-12, or all four sums are below 1e-12 (q == −q).
bool operator==(const RotQuaternion& a, const RotQuaternion& b);

}  // namespace orvane_core_base::geometry
