#pragma once

#include <array>
#include <cmath>
#include <numbers>

#include "orvane_core/camera/camera_types.hpp"
#include "orvane_core/camera/distortion/kernels/radial_branch.hpp"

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

// The same damped Newton method kept on a branch: a trial point is taken only when its residual drops
// and |(u, v)| stays within `max_radius`; the solve stops when none is. Once the residual meets the
// tolerance one more full step polishes the point if it does not raise the residual.
template <class Forward, class Jacobian>
inline Vec2 newton_2d_on_branch(const Forward& forward, const Jacobian& jacobian, const Vec2& target,
                                const Vec2& start, double max_radius) {
  double u = start[0], v = start[1];
  for (int iter = 0; iter < 100; ++iter) {
    const Vec2 m = forward(u, v);
    const double fx = m[0] - target[0], fy = m[1] - target[1];
    const double norm2 = fx * fx + fy * fy;
    const bool met = std::abs(fx) + std::abs(fy) < 1e-10;
    const std::array<double, 4> j = jacobian(u, v);
    const double det = j[0] * j[3] - j[1] * j[2];
    if (!(std::abs(det) >= 1e-30)) break;
    const double du = (j[3] * fx - j[1] * fy) / det;
    const double dv = (j[0] * fy - j[2] * fx) / det;
    bool accepted = false;
    double lambda = 1.0;
    for (int trial = 0; trial < (met ? 1 : 11); ++trial) {
      const double tu = u - lambda * du, tv = v - lambda * dv;
      const Vec2 mt = forward(tu, tv);
      const double rx = mt[0] - target[0], ry = mt[1] - target[1];
      const double r2 = rx * rx + ry * ry;
      if ((met ? r2 <= norm2 : r2 < norm2) && tu * tu + tv * tv <= max_radius * max_radius) {
        u = tu;
        v = tv;
        accepted = true;
        break;
      }
      lambda *= 0.5;
    }
    if (met || !accepted) break;
  }
  return {u, v};
}

// Solves forward(u, v) = target for the point on the map's branch from the axis, `radial` being the
// map's radial part. The plain damped solve from the target is kept where it converges onto that branch
// (residual met, radius where the radial part still rises, positive determinant); otherwise the solve
// restarts from the radial part's own root on the branch and stays within the branch.
template <int N, class Forward, class Jacobian>
inline Vec2 newton_2d_from_axis(const Forward& forward, const Jacobian& jacobian,
                                const radial_branch::OddPoly<N>& radial, const Vec2& target) {
  const Vec2 plain = newton_2d(forward, jacobian, target, target);
  const Vec2 m = forward(plain[0], plain[1]);
  const bool met = std::abs(m[0] - target[0]) + std::abs(m[1] - target[1]) < 1e-10;
  const double theta = std::sqrt(plain[0] * plain[0] + plain[1] * plain[1]);
  if (met) {
    const std::array<double, 4> j = jacobian(plain[0], plain[1]);
    if (j[0] * j[3] - j[1] * j[2] > 0.0 && radial.rising_to(theta)) return plain;
  }
  const double rho = std::sqrt(target[0] * target[0] + target[1] * target[1]);
  if (!(rho > 0.0)) return plain;
  const auto rec = radial_branch::recover_on_branch(radial, rho);
  const double s = rec.theta / rho;
  const Vec2 solved = newton_2d_on_branch(forward, jacobian, target, {s * target[0], s * target[1]},
                                          radial.branch_end(std::numbers::pi));
  const Vec2 ms = forward(solved[0], solved[1]);
  if (std::abs(ms[0] - target[0]) + std::abs(ms[1] - target[1]) < 1e-10 || !met) return solved;
  return plain;
}

// The thin-prism fisheye instance: the equidistant coordinates (u, v) whose thin-prism image is `target`.
Vec2 newton_thin_prism(const Vec2& target, const Vec2& start, double k1, double k2, double p1, double p2,
                       double k3, double k4, double sx1, double sy1);

}  // namespace orvane_core::camera::distortion::kernels::newton
