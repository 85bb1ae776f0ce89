#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core::camera::intrinsics {
struct CameraIntrinsics;
}

namespace orvane_core::camera::oriented_patch {

using orvane_core_base::geometry::RigidTransform;
using orvane_core_base::geometry::Vec3;
using orvane_core_base::geometry::Vec4;
using Vec2d = std::array<double, 2>;
// [[a11, a12], [a21, a22]], row by row as a .sift file stores it.
using AffineShape = std::array<std::array<double, 2>, 2>;

// A planar surface element. Points: center + s·half_extent[0]·u_axis + t·half_extent[1]·v_axis for
// (s, t) in [−1, 1]², homogeneous with weight w (exactly 0.0: a point at infinity whose center is the
// direction). The outward normal is u_axis × v_axis. The R × R grid puts cell (col, row) at
// s = (2·col + 1)/R − 1, t = 1 − (2·row + 1)/R: columns along +u, rows along −v.
struct OrientedPatch {
  Vec3 center{0.0, 0.0, 0.0};
  Vec3 u_axis{1.0, 0.0, 0.0};
  Vec3 v_axis{0.0, 1.0, 0.0};
  Vec2d half_extent{0.0, 0.0};
  double w = 1.0;

  bool at_infinity() const { return w == 0.0; }

  // An orthonormal frame about the unit normal; up_hint fixes the rotation about it (fixed axes when
  // the hint is parallel to the normal or zero; (0, 0, 1) for a zero normal).
  static OrientedPatch from_center_normal(const Vec3& center, const Vec3& normal, const Vec3& up_hint,
                                          const Vec2d& half_extent);
  // A tangent frame around a direction, facing back along it; center keeps the direction as given.
  static OrientedPatch from_infinity_direction(const Vec3& direction, const Vec3& up_hint,
                                               const Vec2d& half_extent);
  // The finite patch whose keypoint shape (columns: the half-axis pixel offsets) is `affine_shape`,
  // at range `depth` along the keypoint's bearing; flipped to face the camera.
  static std::optional<OrientedPatch> from_affine_shape_at_depth(
      const camera::intrinsics::CameraIntrinsics& camera, const RigidTransform& cam_from_world,
      const Vec2d& keypoint, const AffineShape& affine_shape, double depth);

  Vec3 normal() const;
  Vec4 corner_homogeneous(double s, double t) const;
  // 4·max(samples_per_edge, 1) points, counter-clockwise from the front, starting at P(−1, −1).
  std::vector<Vec3> boundary(std::size_t samples_per_edge) const;
  bool is_front_facing(const RigidTransform& cam_from_world) const;
  // From center to where the keypoint's ray meets the patch plane (the tangent plane for w = 0).
  std::optional<Vec3> keypoint_plane_offset(const camera::intrinsics::CameraIntrinsics& camera,
                                            const RigidTransform& cam_from_world, const Vec2d& keypoint) const;
  // The patch slid within its plane so that its centre lies on the keypoint's ray.
  std::optional<OrientedPatch> anchored_at_keypoint(const camera::intrinsics::CameraIntrinsics& camera,
                                                    const RigidTransform& cam_from_world,
                                                    const Vec2d& keypoint) const;

  bool operator==(const OrientedPatch&) const = default;
};

}  // namespace orvane_core::camera::oriented_patch
