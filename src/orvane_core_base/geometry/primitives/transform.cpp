/*
 * Wraps loose rotation, translation and scale values in a Se3Transform and hands the flat pose
 * arrays to it, so callers need no geometry types. The array size checks are those of the method
 * it calls.
 */
#include "orvane_core_base/geometry/primitives/transform.hpp"

#include "orvane_core_base/geometry/primitives/se3_transform.hpp"

namespace orvane_core_base::geometry {

void apply_se3_to_camera_poses(const std::array<double, 4>& rotation_wxyz, const std::array<double, 3>& translation,
                               double scale, std::span<const double> quaternions_in,
                               std::span<const double> translations_in, std::span<double> quaternions_out,
                               std::span<double> translations_out) {
  const Se3Transform transform{RotQuaternion::from_wxyz_array(rotation_wxyz), translation, scale};
  transform.apply_to_camera_poses_flat(quaternions_in, translations_in, quaternions_out, translations_out);
}

}  // namespace orvane_core_base::geometry
