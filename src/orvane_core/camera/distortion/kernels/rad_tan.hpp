#pragma once

#include <array>

#include "orvane_core/camera/camera_types.hpp"

namespace orvane_core::camera::distortion::kernels::rad_tan {

// Coefficients of the radial-tangential thin-prism fisheye, in parameter order.
struct RadTanThinPrism {
  double k0, k1, k2, k3, k4, k5, p0, p1, s0, s1, s2, s3;
};

// The map of equidistant coordinates (u, v), q = u² + v²: (a, b) = F·(u, v) with F = 1 + k0q + … + k5q⁶,
// w = a² + b²; xd = a + p0·(w + 2a²) + 2p1·a·b + s0·w + s1·w², yd = b + 2p0·a·b + p1·(w + 2b²) + s2·w +
// s3·w². Evaluated as w = F²·q, xd = a·g + w·((p0 + s0) + s1·w), yd = b·g + w·((p1 + s2) + s3·w) with the
// shared g = 1 + 2p0·a + 2p1·b: the lane forms are bound by the operation count, and this form has a third
// fewer.
inline Vec2 rad_tan_map(double u, double v, const RadTanThinPrism& c) {
  const double q = u * u + v * v;
  const double f = 1.0 + q * (c.k0 + q * (c.k1 + q * (c.k2 + q * (c.k3 + q * (c.k4 + q * c.k5)))));
  const double a = f * u, b = f * v;
  const double w = f * f * q;
  const double g = 1.0 + (2.0 * c.p0 * a + 2.0 * c.p1 * b);
  return {a * g + w * ((c.p0 + c.s0) + c.s1 * w), b * g + w * ((c.p1 + c.s2) + c.s3 * w)};
}

// Its exact 2×2 derivative {∂xd/∂u, ∂xd/∂v, ∂yd/∂u, ∂yd/∂v}, by the chain rule through (a, b).
inline std::array<double, 4> rad_tan_map_jacobian(double u, double v, const RadTanThinPrism& c) {
  const double q = u * u + v * v;
  const double f = 1.0 + q * (c.k0 + q * (c.k1 + q * (c.k2 + q * (c.k3 + q * (c.k4 + q * c.k5)))));
  const double fp =
      c.k0 + q * (2.0 * c.k1 + q * (3.0 * c.k2 + q * (4.0 * c.k3 + q * (5.0 * c.k4 + q * 6.0 * c.k5))));
  const double a = f * u, b = f * v;
  const double w = a * a + b * b;
  const double au = f + 2.0 * u * u * fp, av = 2.0 * u * v * fp, bu = av, bv = f + 2.0 * v * v * fp;
  const double xa = 1.0 + 6.0 * c.p0 * a + 2.0 * c.p1 * b + 2.0 * c.s0 * a + 4.0 * c.s1 * w * a;
  const double xb = 2.0 * c.p0 * b + 2.0 * c.p1 * a + 2.0 * c.s0 * b + 4.0 * c.s1 * w * b;
  const double ya = 2.0 * c.p0 * b + 2.0 * c.p1 * a + 2.0 * c.s2 * a + 4.0 * c.s3 * w * a;
  const double yb = 1.0 + 2.0 * c.p0 * a + 6.0 * c.p1 * b + 2.0 * c.s2 * b + 4.0 * c.s3 * w * b;
  return {xa * au + xb * bu, xa * av + xb * bv, ya * au + yb * bu, ya * av + yb * bv};
}

// The equidistant coordinates (u, v) of a radial-tangential thin-prism fisheye point on the map's branch
// from the axis, by the damped Newton solve started at (xd, yd).
Vec2 recover_equidistant_rad_tan_thin_prism(double xd, double yd, double k0, double k1, double k2, double k3,
                                            double k4, double k5, double p0, double p1, double s0, double s1,
                                            double s2, double s3);

}  // namespace orvane_core::camera::distortion::kernels::rad_tan
