#pragma once

#include <array>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core::camera {

// Plain fixed-size values, so that the camera headers need no Eigen.
using Vec2 = std::array<double, 2>;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Vec3;
// Row-major 2×3: m[0] = ∂u/∂(X, Y, Z), m[1] = ∂v/∂(X, Y, Z).
using Mat2x3 = std::array<std::array<double, 3>, 2>;

// An image point together with its derivative with respect to the 3-D point it came from.
struct PointJacobian {
  Vec2 point;
  Mat2x3 jacobian;
};

// The radius under which a point counts as lying on the optical axis.
inline constexpr double kOnAxisEpsilon = 1e-15;

}  // namespace orvane_core::camera
