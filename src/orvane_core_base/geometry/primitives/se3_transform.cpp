/*
 * Applies similarities p ↦ s·(R·p) + t to points and to world-to-camera poses, singly or in flat
 * arrays. Single points go through apply_to_point, and a pose is moved by carrying its camera
 * centre through that same mapping, so points and cameras stay consistent. The flat form only
 * unpacks, checks sizes and repacks around the single-pose method.
 */
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core_base::geometry {

std::expected<Se3Transform, GeometryError> Se3Transform::from_axis_angle(const Vec3& axis, double angle) {
  const auto q = RotQuaternion::from_axis_angle(axis, angle);
  if (!q) return std::unexpected(q.error());
  return Se3Transform{*q, {0.0, 0.0, 0.0}, 1.0};
}

Vec3 Se3Transform::apply_to_point(const Vec3& p) const {
  return scale * mul(rotation.to_rotation_matrix(), p) + translation;
}

std::vector<Vec3> Se3Transform::apply_to_points(std::span<const Vec3> points) const {
  // The matrix is built once for the batch; the per-point expression is that of apply_to_point, so
  // both give equal results.
  const Mat3 r = rotation.to_rotation_matrix();
  std::vector<Vec3> out;
  out.reserve(points.size());
  for (const Vec3& p : points) out.push_back(scale * mul(r, p) + translation);
  return out;
}

RigidTransform Se3Transform::apply_to_camera_pose(const RotQuaternion& q_c, const Vec3& t_c) const {
  // With centre c = −R_cᵀ·t_c, the moved centre is s·R_s·c + t_s. Multiplying by −R_c·R_sᵀ cancels
  // R_s and leaves s·t_c − R′·t_s.
  const Vec3 centre = apply_to_point(q_c.camera_center(t_c));
  const RotQuaternion q_new = q_c * rotation.conjugate();
  return RigidTransform{q_new, -q_new.rotate_vector(centre)};
}

void Se3Transform::apply_to_camera_poses_flat(std::span<const double> quaternions_in,
                                              std::span<const double> translations_in,
                                              std::span<double> quaternions_out,
                                              std::span<double> translations_out) const {
  // Integer division drops an incomplete last quaternion: 9 entries give 2 poses.
  const std::size_t n = quaternions_in.size() / 4;
  ORVANE_CHECK(translations_in.size() >= 3 * n, "index out of range: input translations are shorter than the poses");
  ORVANE_CHECK(quaternions_out.size() >= 4 * n, "index out of range: output quaternions are shorter than the poses");
  ORVANE_CHECK(translations_out.size() >= 3 * n,
               "index out of range: output translations are shorter than the poses");
  for (std::size_t i = 0; i < n; ++i) {
    // Each pose is copied into locals before its results are written, so an output array may be
    // the matching input array itself.
    const RotQuaternion q(quaternions_in[4 * i], quaternions_in[4 * i + 1], quaternions_in[4 * i + 2],
                          quaternions_in[4 * i + 3]);
    const Vec3 t{translations_in[3 * i], translations_in[3 * i + 1], translations_in[3 * i + 2]};
    const RigidTransform moved = apply_to_camera_pose(q, t);
    quaternions_out[4 * i] = moved.rotation.w;
    quaternions_out[4 * i + 1] = moved.rotation.x;
    quaternions_out[4 * i + 2] = moved.rotation.y;
    quaternions_out[4 * i + 3] = moved.rotation.z;
    for (std::size_t k = 0; k < 3; ++k) translations_out[3 * i + k] = moved.translation[k];
  }
}

Se3Transform Se3Transform::compose(const Se3Transform& other) const {
  // Expanding s_o·R_o·(s·R·p + t) + t_o shows why this translation must pass through the other's
  // rotation and scale.
  return Se3Transform{other.rotation * rotation,
                      other.scale * other.rotation.rotate_vector(translation) + other.translation,
                      other.scale * scale};
}

std::expected<Se3Transform, GeometryError> Se3Transform::inverse() const {
  // Both signs of zero compare equal to 0; NaN is not refused.
  if (scale == 0.0) return std::unexpected(GeometryError{GeometryError::Kind::zero_scale});
  // Solving q = s·R·p + t gives p = Rᵀ·(q − t)/s. With no rotation, t = (1, 2, 3) and s = −2, the
  // inverse has translation (0.5, 1, 1.5) and scale −0.5.
  const RotQuaternion inv = rotation.conjugate();
  const Vec3 rt = inv.rotate_vector(translation);
  return Se3Transform{inv, {-rt[0] / scale, -rt[1] / scale, -rt[2] / scale}, 1.0 / scale};
}

}  // namespace orvane_core_base::geometry
