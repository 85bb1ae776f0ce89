#pragma once

#include <array>

#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core_base::geometry {

// p ↦ R·p + t. As a pose it is camera-from-world: camera point = R·X + t.
struct RigidTransform {
  RotQuaternion rotation;
  Vec3 translation{0.0, 0.0, 0.0};

  static constexpr RigidTransform identity() { return RigidTransform{}; }
  // Quaternion [w, x, y, z] normalised as by RotQuaternion::from_wxyz_array; translation kept.
  static RigidTransform from_wxyz_translation(const std::array<double, 4>& wxyz, const Vec3& translation);

  // R·p + t.
  Vec3 transform_point(const Vec3& p) const;
  Mat3 to_rotation_matrix() const;
  // −Rᵀ·t: for a camera-from-world pose, the camera centre in world coordinates.
  Vec3 inverse_translation_origin() const;
  // The transform that applies this first, then `other`: p ↦ other(this(p)). Not renormalised.
  RigidTransform compose(const RigidTransform& other) const;
  // The transform that undoes this one: (R*, −Rᵀ·t).
  RigidTransform inverse() const;
};

// Rotations equal as quaternions (sign-insensitive, 1e-12) and each translation difference below 1e-12.
bool operator==(const RigidTransform& a, const RigidTransform& b);

}  // namespace orvane_core_base::geometry
