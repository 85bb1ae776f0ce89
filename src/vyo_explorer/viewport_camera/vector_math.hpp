#pragma once

// The few vector helpers the viewport's camera code shares on top of the core's Vec3 operators.

#include <cmath>

#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace vyo_explorer::viewer_3d {

using namespace orvane_core_base::geometry::vec_ops;

inline orvane_core_base::geometry::Vec3 normalized(const orvane_core_base::geometry::Vec3& v) {
  const double n = orvane_core_base::geometry::norm(v);
  return {v[0] / n, v[1] / n, v[2] / n};
}

// A copy built through the constructor, which normalises: products of unit rotations drift off length one.
inline orvane_core_base::geometry::RotQuaternion unit(const orvane_core_base::geometry::RotQuaternion& q) {
  return orvane_core_base::geometry::RotQuaternion(q.w, q.x, q.y, q.z);
}

inline bool all_finite(const orvane_core_base::geometry::Vec3& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace vyo_explorer::viewer_3d
