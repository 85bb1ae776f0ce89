#pragma once

#include <expected>
#include <span>
#include <vector>

#include "orvane_core_base/geometry/primitives/geometry_error.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core_base::geometry {

// A similarity p ↦ s·(R·p) + t: rotate, then scale, then translate. Moves whole reconstructions
// between world frames.
struct Se3Transform {
  RotQuaternion rotation;
  Vec3 translation{0.0, 0.0, 0.0};
  double scale = 1.0;

  static constexpr Se3Transform identity() { return Se3Transform{}; }
  // Rotation only (translation 0, scale 1); fails when |axis| < 1e-12.
  static std::expected<Se3Transform, GeometryError> from_axis_angle(const Vec3& axis, double angle);

  // s·(R·p) + t.
  Vec3 apply_to_point(const Vec3& p) const;
  // Each point mapped as by apply_to_point, in input order.
  std::vector<Vec3> apply_to_points(std::span<const Vec3> points) const;
  // The same camera's world-to-camera pose in the transformed world: R′ = R_c·R_sᵀ, t′ = s·t_c − R′·t_s.
  // Camera coordinates scale by s, so pixel projections do not change.
  RigidTransform apply_to_camera_pose(const RotQuaternion& q_c, const Vec3& t_c) const;
  RigidTransform apply_to_camera_pose(const RigidTransform& pose) const {
    return apply_to_camera_pose(pose.rotation, pose.translation);
  }
  // Flat arrays: 4 numbers (W, X, Y, Z) and 3 numbers (X, Y, Z) per pose. n = quaternions_in.size() / 4;
  // each input quaternion is normalised first. Shorter translation or output arrays are a contract break.
  void apply_to_camera_poses_flat(std::span<const double> quaternions_in, std::span<const double> translations_in,
                                  std::span<double> quaternions_out, std::span<double> translations_out) const;
  // The transform that applies this first, then `other`: p ↦ other(this(p)).
  Se3Transform compose(const Se3Transform& other) const;
  // The transform that undoes this one; fails when the scale is ±0.
  std::expected<Se3Transform, GeometryError> inverse() const;
};

}  // namespace orvane_core_base::geometry
