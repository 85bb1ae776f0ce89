#pragma once

#include <array>
#include <cmath>

#include "orvane_core/camera/camera_types.hpp"

namespace orvane_core::camera::distortion::kernels::newton {

// Solves forward(u, v) = target by damped Newton steps from `start`. `forward` gives the 2-vector map,
// `jacobian` its 2×2 derivative as {∂x/∂u, ∂x/∂v, ∂y/∂u, ∂y/∂v}. Stops when |Fx| + |Fy| < 1e-10, when
// |det J| < 1e-30 or after 100 iterations; each step halves up to ten times until the squared residual
// drops and otherwise takes 1/1024 of the step. Returns the last point.
template <class Forward, class Jacobian>
inline Vec2 newton_2d(const Forward& forward, const Jacobian& jacobian, const Vec2& target,
                      const Vec2& start) {
  double u = start[0], v = start[1];
  for (int iter = 0; iter < 100; ++iter) {
    const Vec2 m = forward(u, v);
    const double fx = m[0] - target[0], fy = m[1] - target[1];
    if (std::abs(fx) + std::abs(fy) < 1e-10) break;
    const std::array<double, 4> j = jacobian(u, v);
    const double det = j[0] * j[3] - j[1] * j[2];
    if (std::abs(det) < 1e-30) break;
    const double du = (j[3] * fx - j[1] * fy) / det;
    const double dv = (j[0] * fy - j[2] * fx) / det;
    const double norm2 = fx * fx + fy * fy;
    double lambda = 1.0;
    bool accepted = false;
    for (int trial = 0; trial < 10; ++trial) {
      const double tu = u - lambda * du, tv = v - lambda * dv;
      const Vec2 mt = forward(tu, tv);
      const double rx = mt[0] - target[0], ry = mt[1] - target[1];
      if (rx * rx + ry * ry < norm2) {
        u = tu;
        v = tv;
        accepted = true;
        break;
      }
      lambda *= 0.5;
    }
    if (!accepted) {
      u -= lambda * du;  // λ = 1/1024, taken without a test
      v -= lambda * dv;
    }
  }
  return {u, v};
}

// The thin-prism fisheye instance: the equidistant coordinates (u, v) whose thin-prism image is `target`.
Vec2 newton_thin_prism(const Vec2& target, const Vec2& start, double k1, double k2, double p1, double p2,
                       double k3, double k4, double sx1, double sy1);

}  // namespace orvane_core::camera::distortion::kernels::newton
