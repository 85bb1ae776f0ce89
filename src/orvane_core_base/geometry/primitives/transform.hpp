#pragma once

#include <array>
#include <span>

namespace orvane_core_base::geometry {

// Applies the similarity (rotation [w, x, y, z], normalised; translation; scale) to flat pose arrays,
// as Se3Transform::apply_to_camera_poses_flat does.
void apply_se3_to_camera_poses(const std::array<double, 4>& rotation_wxyz, const std::array<double, 3>& translation,
                               double scale, std::span<const double> quaternions_in,
                               std::span<const double> translations_in, std::span<double> quaternions_out,
                               std::span<double> translations_out);

}  // namespace orvane_core_base::geometry
