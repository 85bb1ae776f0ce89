#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "orvane_core/camera/camera_types.hpp"
#include "orvane_core/camera/distortion/kernels/prism_branch.hpp"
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
// and `within` holds there; the solve stops when none is. Once the residual meets the tolerance one more
// full step polishes the point if it does not raise the residual.
template <class Forward, class Jacobian, class Within>
inline Vec2 newton_2d_on_branch(const Forward& forward, const Jacobian& jacobian, const Vec2& target,
                                const Vec2& start, const Within& within) {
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
      if ((met ? r2 <= norm2 : r2 < norm2) && within(tu, tv)) {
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

// The largest angle in [0, π] at which branch.surely_within holds, to within 2^-40 of π.
template <class Branch>
inline double surely_within_reach(const Branch& branch) {
  double lo = 0.0, hi = std::numbers::pi;
  if (branch.surely_within(hi)) return hi;
  for (int i = 0; i < 40; ++i) {
    const double mid = (lo + hi) / 2.0;
    (branch.surely_within(mid) ? lo : hi) = mid;
  }
  return lo;
}

// Solves forward(u, v) = target for the point on the map's branch from the axis, `branch` bounding and
// testing that branch (prism_branch). The plain damped solve from the target is kept where it converges
// onto the branch (residual met, positive determinant, the segment from the axis on the branch);
// otherwise the solve restarts from the radial part's own root and stays on the branch, and its point is
// the answer even where it cannot meet the residual: a point past the fold maps to the same pixel but is
// not this lens's ray.
template <class Forward, class Jacobian, class Branch>
inline Vec2 newton_2d_from_axis(const Forward& forward, const Jacobian& jacobian, const Branch& branch,
                                const Vec2& target) {
  const auto within = [&](double u, double v) { return prism_branch::within(jacobian, branch, u, v); };
  const Vec2 plain = newton_2d(forward, jacobian, target, target);
  const Vec2 m = forward(plain[0], plain[1]);
  if (std::abs(m[0] - target[0]) + std::abs(m[1] - target[1]) < 1e-10) {
    const std::array<double, 4> j = jacobian(plain[0], plain[1]);
    if (j[0] * j[3] - j[1] * j[2] > 0.0 && within(plain[0], plain[1])) return plain;
  }
  const double rho = std::sqrt(target[0] * target[0] + target[1] * target[1]);
  if (!(rho > 0.0)) return plain;
  const auto from = [&](double theta) {
    const double s = theta / rho;
    return newton_2d_on_branch(forward, jacobian, target, {s * target[0], s * target[1]}, within);
  };
  const auto residual = [&](const Vec2& p) {
    const Vec2 f = forward(p[0], p[1]);
    return std::abs(f[0] - target[0]) + std::abs(f[1] - target[1]);
  };
  // From the radial part's root where it has one on the branch. Where it has none the radial fold is no
  // start (its steps are too long to take), nor is a root past the map's own fold: the solve then starts
  // where the bound still proves the branch, and that start also backs up a root start that does not
  // meet the residual.
  const double root = radial_branch::recover_on_branch(branch.radial, rho).theta;
  const double s = root / rho;
  const bool root_start = branch.radial.value(root) >= rho - 1e-10 && within(s * target[0], s * target[1]);
  const double reach = surely_within_reach(branch);
  if (!root_start) return from(std::min(root, reach));
  const Vec2 solved = from(root);
  if (residual(solved) < 1e-10 || !(root > reach)) return solved;
  const Vec2 again = from(reach);
  return residual(again) < residual(solved) ? again : solved;
}

// The thin-prism fisheye instance: the equidistant coordinates (u, v) whose thin-prism image is `target`.
Vec2 newton_thin_prism(const Vec2& target, const Vec2& start, double k1, double k2, double p1, double p2,
                       double k3, double k4, double sx1, double sy1);

}  // namespace orvane_core::camera::distortion::kernels::newton
