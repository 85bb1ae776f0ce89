#pragma once

// Conversions between the plain 3×3 arrays of the interfaces and Eigen, for the .cpp files that solve
// with Eigen (kept out of the headers that callers include).

#include <Eigen/Core>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core::geometry {

inline Eigen::Matrix3d to_eigen(const orvane_core_base::geometry::Mat3& m) {
  Eigen::Matrix3d r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = m[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  return r;
}

inline orvane_core_base::geometry::Mat3 from_eigen(const Eigen::Matrix3d& m) {
  orvane_core_base::geometry::Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = m(i, j);
  return r;
}

}  // namespace orvane_core::geometry
