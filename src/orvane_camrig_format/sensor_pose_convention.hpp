#pragma once

// Version-1 rigs stored their sensor poses in the camera convention that S = diag(1, −1, −1) relates
// to the canonical one; these turn such a pose (w, x, y, z), (tx, ty, tz) into the canonical one in
// place. The components are only permuted and negated, so the conversion is exact.

#include <array>

#include "orvane_camrig_format/camrig_types.hpp"

namespace orvane_camrig_format {

// R ← S·R·S, t ← S·t: both the sensor frame and the rig frame change convention.
// q ← (w, x, −y, −z), t ← (tx, −ty, −tz).
void s_conjugate_sensor_pose(std::array<double, 4>& q_wxyz, std::array<double, 3>& t_xyz);

// R ← S·R, t ← S·t: only the sensor frame changes; a spherical rig keeps its sphere frame.
// q ← (0, 1, 0, 0) ⊗ q = (−x, w, −z, y), t ← (tx, −ty, −tz).
void s_premultiply_sensor_pose(std::array<double, 4>& q_wxyz, std::array<double, 3>& t_xyz);

// Converts every sensor pose of a rig stored in the version-1 convention: premultiplication for
// rig type "spherical_tiles", conjugation otherwise. The version field is left alone.
void convert_version1_sensor_poses(CamRigData& rig);

}  // namespace orvane_camrig_format
