#pragma once

#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core::geometry {

// A world-to-camera pose: camera point = R·X + t.
struct CameraPose {
  orvane_core_base::geometry::RotQuaternion rotation;
  orvane_core_base::geometry::Vec3 translation{};
};

}  // namespace orvane_core::geometry
