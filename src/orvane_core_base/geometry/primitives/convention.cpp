/*
 * Converts vectors and world-to-camera poses between the two conventions. World vectors are
 * permuted and negated directly, while the pose functions share one pattern: multiply the rotation
 * by constant matrices, flip the translation with flip_s, and pass both to pose_from.
 */
#include "orvane_core_base/geometry/primitives/convention.hpp"

namespace orvane_core_base::geometry {
namespace {

constexpr Mat3 kS{{{1.0, 0.0, 0.0}, {0.0, -1.0, 0.0}, {0.0, 0.0, -1.0}}};
constexpr Mat3 kW{{{1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}, {0.0, -1.0, 0.0}}};
// Transpose, and so inverse, of kW; the two and the world_rotate_w functions must stay in step.
constexpr Mat3 kWt{{{1.0, 0.0, 0.0}, {0.0, 0.0, -1.0}, {0.0, 1.0, 0.0}}};

Vec3 flip_s(const Vec3& t) { return {t[0], -t[1], -t[2]}; }

RigidTransform pose_from(const Mat3& r, const Vec3& t) {
  return RigidTransform{RotQuaternion::from_rotation_matrix(r), t};
}

}  // namespace

Vec3 world_rotate_w(const Vec3& v) { return {v[0], v[2], -v[1]}; }
Vec4 world_rotate_w(const Vec4& v) { return {v[0], v[2], -v[1], v[3]}; }
Vec3 world_rotate_w_inverse(const Vec3& v) { return {v[0], -v[2], v[1]}; }
Vec4 world_rotate_w_inverse(const Vec4& v) { return {v[0], -v[2], v[1], v[3]}; }
std::array<float, 3> world_rotate_w(const std::array<float, 3>& v) { return {v[0], v[2], -v[1]}; }
std::array<float, 3> world_rotate_w_inverse(const std::array<float, 3>& v) { return {v[0], -v[2], v[1]}; }

RigidTransform pose_colmap_to_canonical(const RotQuaternion& q, const Vec3& t) {
  // Wᵀ cancels the world rotation before R applies: S·(R·X + t) = (S·R·Wᵀ)·(W·X) + S·t.
  return pose_from(mul(mul(kS, q.to_rotation_matrix()), kWt), flip_s(t));
}

RigidTransform pose_canonical_to_colmap(const RotQuaternion& q, const Vec3& t) {
  return pose_from(mul(mul(kS, q.to_rotation_matrix()), kW), flip_s(t));
}

RigidTransform flip_camera_pose_s(const RotQuaternion& q, const Vec3& t) {
  return pose_from(mul(kS, q.to_rotation_matrix()), flip_s(t));
}

RigidTransform relative_pose_conjugate_s(const RotQuaternion& q, const Vec3& t) {
  // S is its own inverse, so the right-hand factor returns flipped source coordinates to the frame
  // R expects.
  return pose_from(mul(mul(kS, q.to_rotation_matrix()), kS), flip_s(t));
}

}  // namespace orvane_core_base::geometry
