#include "orvane_camrig_format/sensor_pose_convention.hpp"

#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

namespace orvane_camrig_format {

namespace geo = orvane_core_base::geometry;

namespace {

// S = diag(1, −1, −1) is the half turn about X.
constexpr geo::RotQuaternion kHalfTurnX = geo::RotQuaternion::unnormalized(0.0, 1.0, 0.0, 0.0);

geo::RotQuaternion to_quaternion(const std::array<double, 4>& q) {
  return geo::RotQuaternion::unnormalized(q[0], q[1], q[2], q[3]);
}

void flip_translation(std::array<double, 3>& t) {
  t[1] = -t[1];
  t[2] = -t[2];
}

}  // namespace

void s_conjugate_sensor_pose(std::array<double, 4>& q_wxyz, std::array<double, 3>& t_xyz) {
  // Products with a unit axis quaternion only move and negate components, so nothing is rounded.
  q_wxyz = (kHalfTurnX * to_quaternion(q_wxyz) * kHalfTurnX.inverse()).to_wxyz_array();
  flip_translation(t_xyz);
}

void s_premultiply_sensor_pose(std::array<double, 4>& q_wxyz, std::array<double, 3>& t_xyz) {
  q_wxyz = (kHalfTurnX * to_quaternion(q_wxyz)).to_wxyz_array();
  flip_translation(t_xyz);
}

void convert_version1_sensor_poses(CamRigData& rig) {
  if (rig.metadata.rig_type == kSphericalTilesRigType) {
    rig.map_sensor_poses(s_premultiply_sensor_pose);
  } else {
    rig.map_sensor_poses(s_conjugate_sensor_pose);
  }
}

}  // namespace orvane_camrig_format
