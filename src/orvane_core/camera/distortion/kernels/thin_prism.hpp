#pragma once

#include <array>

#include "orvane_core/camera/camera_types.hpp"

namespace orvane_core::camera::distortion::kernels::thin_prism {

// The thin-prism fisheye map of equidistant coordinates (u, v), q = u² + v²:
// xd = u + u·R + 2p1·u·v + p2·(q + 2u²) + sx1·q, yd = v + v·R + 2p2·u·v + p1·(q + 2v²) + sy1·q,
// R = k1q + k2q² + k3q³ + k4q⁴.
inline Vec2 thin_prism_map(double u, double v, double k1, double k2, double p1, double p2, double k3,
                           double k4, double sx1, double sy1) {
  const double q = u * u + v * v;
  const double r = q * (k1 + q * (k2 + q * (k3 + q * k4)));
  const double uv = u * v;
  return {u + u * r + 2.0 * p1 * uv + p2 * (q + 2.0 * u * u) + sx1 * q,
          v + v * r + 2.0 * p2 * uv + p1 * (q + 2.0 * v * v) + sy1 * q};
}

// Its exact 2×2 derivative {∂xd/∂u, ∂xd/∂v, ∂yd/∂u, ∂yd/∂v}.
inline std::array<double, 4> thin_prism_map_jacobian(double u, double v, double k1, double k2, double p1,
                                                     double p2, double k3, double k4, double sx1,
                                                     double sy1) {
  const double q = u * u + v * v;
  const double r = q * (k1 + q * (k2 + q * (k3 + q * k4)));
  const double rp = k1 + q * (2.0 * k2 + q * (3.0 * k3 + q * 4.0 * k4));
  const double cross = 2.0 * u * v * rp;
  return {1.0 + r + 2.0 * u * u * rp + 2.0 * p1 * v + 6.0 * p2 * u + 2.0 * sx1 * u,
          cross + 2.0 * p1 * u + 2.0 * p2 * v + 2.0 * sx1 * v,
          cross + 2.0 * p1 * u + 2.0 * p2 * v + 2.0 * sy1 * u,
          1.0 + r + 2.0 * v * v * rp + 6.0 * p1 * v + 2.0 * p2 * u + 2.0 * sy1 * v};
}

// The equidistant coordinates (u, v) of a thin-prism fisheye point on the map's branch from the axis, by
// the damped Newton solve.
Vec2 recover_equidistant_thin_prism(double xd, double yd, double k1, double k2, double p1, double p2,
                                    double k3, double k4, double sx1, double sy1);

// The undistorted pinhole point of a thin-prism fisheye point: (tan θ / θ)·(u, v), θ = |(u, v)|.
Vec2 undistort_thin_prism_fisheye(double xd, double yd, double k1, double k2, double p1, double p2, double k3,
                                  double k4, double sx1, double sy1);

}  // namespace orvane_core::camera::distortion::kernels::thin_prism
