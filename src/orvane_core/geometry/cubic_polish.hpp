#pragma once

#include <array>
#include <cmath>

#include <Eigen/Core>

namespace orvane_core::geometry::detail {

// The coefficients (c3, c2, c1, c0) of det(a + γ·b) for 3×3 matrices.
inline std::array<double, 4> det_pencil(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  auto adj = [](const Eigen::Matrix3d& m) {
    Eigen::Matrix3d r;
    r(0, 0) = m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1);
    r(0, 1) = m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2);
    r(0, 2) = m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1);
    r(1, 0) = m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2);
    r(1, 1) = m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0);
    r(1, 2) = m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2);
    r(2, 0) = m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0);
    r(2, 1) = m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1);
    r(2, 2) = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
    return r;
  };
  const double c0 = a.determinant();
  const double c3 = b.determinant();
  const double c1 = (adj(a) * b).trace();
  const double c2 = (a * adj(b)).trace();
  return {c3, c2, c1, c0};
}

// At most three Newton steps on c3·x³ + c2·x² + c1·x + c0, stopping on a vanishing derivative or a
// step below 1e-15·(|x| + 1).
inline double polish_cubic_root(const std::array<double, 4>& c, double x) {
  for (int i = 0; i < 3; ++i) {
    const double f = ((c[0] * x + c[1]) * x + c[2]) * x + c[3];
    const double d = (3.0 * c[0] * x + 2.0 * c[1]) * x + c[2];
    if (std::fabs(d) < 1e-300) break;
    const double step = f / d;
    x -= step;
    if (std::fabs(step) < 1e-15 * (std::fabs(x) + 1.0)) break;
  }
  return x;
}

}  // namespace orvane_core::geometry::detail
