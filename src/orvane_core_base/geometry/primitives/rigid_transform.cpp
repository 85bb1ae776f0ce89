/*
 * Applies, chains and inverts poses of the form p ↦ R·p + t. The rotation work is left to
 * RotQuaternion, and this code combines its results with the translations.
 */
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"

#include <cmath>

namespace orvane_core_base::geometry {

RigidTransform RigidTransform::from_wxyz_translation(const std::array<double, 4>& wxyz, const Vec3& translation) {
  return RigidTransform{RotQuaternion::from_wxyz_array(wxyz), translation};
}

Vec3 RigidTransform::transform_point(const Vec3& p) const { return rotation.rotate_vector(p) + translation; }

Mat3 RigidTransform::to_rotation_matrix() const { return rotation.to_rotation_matrix(); }

Vec3 RigidTransform::inverse_translation_origin() const { return rotation.camera_center(translation); }

RigidTransform RigidTransform::compose(const RigidTransform& other) const {
  // Applies this transform first, then other: R₂·(R₁·p + t₁) + t₂. Swapping the operands changes
  // the result.
  return RigidTransform{other.rotation * rotation, other.rotation.rotate_vector(translation) + other.translation};
}

RigidTransform RigidTransform::inverse() const {
  // Undoing R·p + t needs the translation −Rᵀ·t; without rotation, (1, 2, 3) becomes (−1, −2, −3).
  return RigidTransform{rotation.conjugate(), rotation.camera_center(translation)};
}

bool operator==(const RigidTransform& a, const RigidTransform& b) {
  // Absolute and strict, so a NaN translation equals nothing, not even itself.
  constexpr double tol = 1e-12;
  return a.rotation == b.rotation && std::abs(a.translation[0] - b.translation[0]) < tol &&
         std::abs(a.translation[1] - b.translation[1]) < tol && std::abs(a.translation[2] - b.translation[2]) < tol;
}

}  // namespace orvane_core_base::geometry
