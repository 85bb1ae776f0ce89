#pragma once

// The pinhole models' pixels and pixel Jacobians, inline so that a solver's inner loop keeps them in
// registers: through CameraIntrinsics::ray_to_pixel_with_jacobian they are written to memory by one
// function and read back in wider pieces by its caller, which stalls the read. Both give the same bits.

#include <array>
#include <cmath>
#include <optional>

#include "orvane_core/camera/projection_ops.hpp"

namespace orvane_core::camera::intrinsics {

// PINHOLE, SIMPLE_PINHOLE and a spline pinhole whose spline is inactive.
inline std::optional<PointJacobian> pinhole_jacobian(const FocalPrincipal& k, const Vec3& p) {
  const double X = p[0], Y = p[1], Z = p[2];
  if (Z >= 0.0) return std::nullopt;
  const double z2 = Z * Z;
  return PointJacobian{{k.cx + k.fx * X / -Z, k.cy + k.fy * Y / Z},
                       {{{k.fx / -Z, 0.0, k.fx * X / z2}, {0.0, k.fy / Z, -k.fy * Y / z2}}}};
}

// The pixel and its Jacobian from the ray p (looking along −Z), its perspective point u's distorted point d
// and d's Jacobian a in u: (x, y) = (X/−Z, Y/Z), ∂x/∂(X, Z) = (−1/Z, X/Z²), ∂y/∂(Y, Z) = (1/Z, −Y/Z²).
inline PointJacobian through_distortion(const FocalPrincipal& k, const Vec3& p, const Vec2& d,
                                        const std::array<double, 4>& a) {
  const double X = p[0], Y = p[1], Z = p[2];
  const double z2 = Z * Z;
  const double xX = -1.0 / Z, xZ = X / z2, yY = 1.0 / Z, yZ = -Y / z2;
  return PointJacobian{projection_ops::to_pixel(k, d),
                       {{{k.fx * a[0] * xX, k.fx * a[1] * yY, k.fx * (a[0] * xZ + a[1] * yZ)},
                         {k.fy * a[2] * xX, k.fy * a[3] * yY, k.fy * (a[2] * xZ + a[3] * yZ)}}}};
}

// The active spline pinhole, (Δ(r), Δ'(r)) from `delta_at`: its invertibility test, distortion and Jacobian
// share one evaluation of the spline at the ray's radius (the general form evaluates it for each), with the
// same bits.
template <class DeltaAt>
inline std::optional<PointJacobian> spline_pinhole_jacobian(const FocalPrincipal& k, const Vec3& p,
                                                            const DeltaAt& delta_at) {
  namespace ops = distortion::ops;
  if (p[2] >= 0.0) return std::nullopt;
  const Vec2 u{p[0] / -p[2], p[1] / p[2]};
  const double r = std::sqrt(u[0] * u[0] + u[1] * u[1]);
  if (r < kOnAxisEpsilon) return through_distortion(k, p, u, {1.0, 0.0, 0.0, 1.0});
  const distortion::bspline::DeltaAndDeriv s = delta_at(r);
  if (!(r + s.delta > 0.0)) return std::nullopt;
  return through_distortion(k, p, ops::scale((r + s.delta) / r, u), ops::spline_radial_jacobian(u[0], u[1], r, s));
}

inline std::optional<PointJacobian> orvane_pinhole_jacobian(const CameraModel::OrvanePinhole& m,
                                                            const FocalPrincipal& k, const Vec3& p) {
  return spline_pinhole_jacobian(
      k, p, [&](double r) { return distortion::bspline::delta_and_deriv(m.coefficients, m.rho_max, r); });
}

}  // namespace orvane_core::camera::intrinsics
