/*
 * Normalises raw components into unit quaternions, builds them from an axis and angle or a
 * rotation matrix, and converts them back to matrices and angles. Only the four-argument
 * constructor divides by the norm. Matrix conversion, interpolation and products return their
 * components as computed, so they are only as close to unit length as their inputs. The matrix
 * form and the conjugate used as an inverse in camera_center both depend on that unit length.
 */
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvane_core_base::geometry {

RotQuaternion::RotQuaternion(double w_, double x_, double y_, double z_) {
  double n = std::sqrt(w_ * w_ + x_ * x_ + y_ * y_ + z_ * z_);
  if (!(n > 0.0 && std::isfinite(n))) {
    // The sum of squares underflowed or overflowed: divide by the largest magnitude first. Ordinary
    // inputs never come here, so their bits stay those of the plain formula.
    const double m = std::max({std::abs(w_), std::abs(x_), std::abs(y_), std::abs(z_)});
    // m is 0 for four zeros and infinite for an infinite component. Dividing by it would give no
    // direction, so n is left as it was.
    if (m > 0.0 && std::isfinite(m)) {
      w_ /= m;
      x_ /= m;
      y_ /= m;
      z_ /= m;
      n = std::sqrt(w_ * w_ + x_ * x_ + y_ * y_ + z_ * z_);
    }
  }
  w = w_ / n;
  x = x_ / n;
  y = y_ / n;
  z = z_ / n;
}

RotQuaternion RotQuaternion::from_wxyz_array(const std::array<double, 4>& wxyz) {
  return RotQuaternion(wxyz[0], wxyz[1], wxyz[2], wxyz[3]);
}

std::expected<RotQuaternion, GeometryError> RotQuaternion::from_axis_angle(const Vec3& axis, double angle) {
  const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  // NaN compares false here on purpose: a non-finite axis is not refused.
  if (n < 1e-12) return std::unexpected(GeometryError{GeometryError::Kind::zero_axis});
  const double half = angle / 2.0;
  const double s = std::sin(half);
  // cos² + sin² is 1 and axis / n has unit length, so the result is a unit quaternion without
  // another division.
  return unnormalized(std::cos(half), axis[0] / n * s, axis[1] / n * s, axis[2] / n * s);
}

RotQuaternion RotQuaternion::from_rotation_matrix(const Mat3& r) {
  const double tr = r[0][0] + r[1][1] + r[2][2];
  if (tr > 0.0) {
    // For a rotation the trace is 4w² − 1, so s is 4w and differences such as R21 − R12 = 4wx
    // yield x, y and z. The identity has trace 3, hence s = 4 and w = 1.
    const double s = 2.0 * std::sqrt(tr + 1.0);
    return unnormalized(s / 4.0, (r[2][1] - r[1][2]) / s, (r[0][2] - r[2][0]) / s, (r[1][0] - r[0][1]) / s);
  }
  // Here w² is at most 1/4 and may be near 0, so it is a poor divisor. The largest diagonal entry
  // marks the largest of x², y² and z², which is at least 1/4, so s stays at 2 or more for a
  // rotation.
  if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const double s = 2.0 * std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]);
    return unnormalized((r[2][1] - r[1][2]) / s, s / 4.0, (r[0][1] + r[1][0]) / s, (r[0][2] + r[2][0]) / s);
  }
  if (r[1][1] > r[2][2]) {
    const double s = 2.0 * std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]);
    return unnormalized((r[0][2] - r[2][0]) / s, (r[0][1] + r[1][0]) / s, s / 4.0, (r[1][2] + r[2][1]) / s);
  }
  const double s = 2.0 * std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]);
  return unnormalized((r[1][0] - r[0][1]) / s, (r[0][2] + r[2][0]) / s, (r[1][2] + r[2][1]) / s, s / 4.0);
}

Mat3 RotQuaternion::to_rotation_matrix() const {
  const double ww = w * w, xx = x * x, yy = y * y, zz = z * z;
  Mat3 m;
  m[0] = {ww + xx - yy - zz, 2.0 * x * y - 2.0 * w * z, 2.0 * x * z + 2.0 * w * y};
  m[1] = {2.0 * x * y + 2.0 * w * z, ww - xx + yy - zz, 2.0 * y * z - 2.0 * w * x};
  m[2] = {2.0 * x * z - 2.0 * w * y, 2.0 * y * z + 2.0 * w * x, ww - xx - yy + zz};
  return m;
}

EulerAngles RotQuaternion::to_euler_angles() const {
  const Mat3 r = to_rotation_matrix();
  EulerAngles e;
  // R20 is −sin(pitch). Strictly inside (−1, 1) asin is defined and cos(pitch) is positive, so
  // dividing by it keeps the quadrants of atan2.
  if (std::abs(r[2][0]) < 1.0) {
    e.pitch = -std::asin(r[2][0]);
    const double c = std::cos(e.pitch);
    e.roll = std::atan2(r[2][1] / c, r[2][2] / c);
    e.yaw = std::atan2(r[1][0] / c, r[0][0] / c);
  } else if (r[2][0] <= -1.0) {
    // With pitch at π/2, roll and yaw turn about the same line. Taking yaw as 0 leaves the first
    // row as (0, sin roll, cos roll).
    e.roll = std::atan2(r[0][1], r[0][2]);
    e.pitch = std::numbers::pi / 2.0;
    e.yaw = 0.0;
  } else {
    // R20 ≥ 1, or not a number.
    e.roll = -std::atan2(r[0][1], -r[0][2]);
    e.pitch = -std::numbers::pi / 2.0;
    e.yaw = 0.0;
  }
  return e;
}

// atan2 stays accurate near 0, where an arccosine of w would lose digits.
double RotQuaternion::angle() const { return 2.0 * std::atan2(std::sqrt(x * x + y * y + z * z), std::abs(w)); }

RotQuaternion RotQuaternion::slerp(const RotQuaternion& other, double t) const {
  double d = w * other.w + x * other.x + y * other.y + z * other.z;
  RotQuaternion target = other;
  if (d < 0.0) {
    // The shorter arc: −other is the same rotation.
    target = unnormalized(-other.w, -other.x, -other.y, -other.z);
    d = -d;
  }
  // Equal rotations would make s zero and the weights 0/0, and rounding can lift d above 1, where
  // acos is undefined.
  if (d >= 1.0) return *this;
  const double theta = std::acos(d);
  const double s = std::sqrt(1.0 - d * d);
  const double a = std::sin((1.0 - t) * theta) / s;
  const double b = std::sin(t * theta) / s;
  return unnormalized(w * a + target.w * b, x * a + target.x * b, y * a + target.y * b, z * a + target.z * b);
}

Vec3 RotQuaternion::camera_center(const Vec3& t) const { return -conjugate().rotate_vector(t); }

RotQuaternion operator*(const RotQuaternion& a, const RotQuaternion& b) {
  return RotQuaternion::unnormalized(a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
                                     a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
                                     a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                                     a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w);
}

bool operator==(const RotQuaternion& a, const RotQuaternion& b) {
  // The two signs are tested separately, so a mix of matching and negated components is unequal. A
  // NaN component also compares unequal.
  constexpr double tol = 1e-12;
  const bool same = std::abs(a.w - b.w) < tol && std::abs(a.x - b.x) < tol && std::abs(a.y - b.y) < tol &&
                    std::abs(a.z - b.z) < tol;
  const bool opposite = std::abs(a.w + b.w) < tol && std::abs(a.x + b.x) < tol && std::abs(a.y + b.y) < tol &&
                        std::abs(a.z + b.z) < tol;
  return same || opposite;
}

}  // namespace orvane_core_base::geometry
