#pragma once

#include <array>

#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// COLMAP cameras look along +Z with Y down; canonical cameras look along −Z with Y up, so the camera
// frames differ by S = diag(1, −1, −1). A COLMAP world becomes canonical by W: (x, y, z) ↦ (x, z, −y).
// Every rotation result is a matrix product turned back into a quaternion by
// RotQuaternion::from_rotation_matrix, so its sign follows that rule, not the input's.
namespace orvane_core_base::geometry {

// W·v = (x, z, −y): a COLMAP world vector (point, direction, normal) into the canonical world.
Vec3 world_rotate_w(const Vec3& v);
// Homogeneous (x, y, z, w): x, y, z rotated, w carried unchanged.
Vec4 world_rotate_w(const Vec4& v);
// Wᵀ·v = (x, −z, y): the way back.
Vec3 world_rotate_w_inverse(const Vec3& v);
Vec4 world_rotate_w_inverse(const Vec4& v);
// Single-precision world vectors (stored normals, patch half-vectors); the map only permutes and negates,
// so it is exact in float.
std::array<float, 3> world_rotate_w(const std::array<float, 3>& v);
std::array<float, 3> world_rotate_w_inverse(const std::array<float, 3>& v);

// A COLMAP world-to-camera pose into the canonical one: R′ = S·R·Wᵀ, t′ = S·t.
RigidTransform pose_colmap_to_canonical(const RotQuaternion& q, const Vec3& t);
// A canonical world-to-camera pose into COLMAP's: R′ = S·R·W, t′ = S·t.
RigidTransform pose_canonical_to_colmap(const RotQuaternion& q, const Vec3& t);
// The camera frame only, world untouched: R′ = S·R, t′ = S·t. Its own inverse.
RigidTransform flip_camera_pose_s(const RotQuaternion& q, const Vec3& t);
// A pose between two camera frames (second-from-first, sensor-from-rig), either way: R′ = S·R·S, t′ = S·t.
RigidTransform relative_pose_conjugate_s(const RotQuaternion& q, const Vec3& t);

}  // namespace orvane_core_base::geometry
