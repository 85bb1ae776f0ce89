/*
 * Turns polynomial fisheye points into unit rays by inverting the radius polynomial for the ray's
 * angle. A plain Newton solve is tried first and kept only if it ends on the rising branch from
 * the axis; otherwise the branch solve decides. The resulting ray is blended by distorted radius
 * into the equidistant one, which is also the fallback when no angle is found. The forward
 * Jacobian stands apart and uses a single coefficient.
 */
#include "orvane_core/camera/distortion/kernels/equidistant.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "orvane_core/camera/distortion/kernels/lens_sincos.hpp"
#include "orvane_core/camera/distortion/kernels/radial_branch.hpp"
#include "orvane_core/camera/distortion/kernels/radial_ray_jacobian.hpp"

namespace orvane_core::camera::distortion::kernels::equidistant {

namespace {

constexpr double kHalfPi = 1.5707963267948966;
// Must equal kHalfPi + kBlendWidth, so that the blend reaches the equidistant ray just where that
// ray takes over; otherwise the result would jump there.
constexpr double kBlendEnd = 1.7453292519943295;     // 100°
constexpr double kBlendWidth = 0.17453292519943298;  // 10°

struct Poly {
  double k1, k2, k3, k4;
  double value(double t) const {
    const double t2 = t * t;
    return t * (1.0 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
  }
  double slope(double t) const {
    const double t2 = t * t;
    return 1.0 + t2 * (3.0 * k1 + t2 * (5.0 * k2 + t2 * (7.0 * k3 + t2 * 9.0 * k4)));
  }
};

// The ray at angle rho from the axis through the point (xd, yd) at distance rho (> 0).
Vec3 equidistant_ray(double xd, double yd, double rho) {
  const auto sc = lens_sincos::sin_cos(rho);
  return {sc.s * xd / rho, sc.s * yd / rho, sc.c};
}

}  // namespace

ThetaRecovery recover_theta_equidistant(double theta_d, double k1, double k2, double k3, double k4) {
  const Poly poly{k1, k2, k3, k4};
  double theta = std::min(theta_d, std::numbers::pi);
  const bool first_slope_positive = poly.slope(theta) > 0.0;
  if (first_slope_positive) {
    // Clamped Newton from θd; kept, to the bit, wherever it converges on the branch from the axis.
    bool met_fold = false, converged = false;
    for (int i = 0; i < 100; ++i) {
      const double d = poly.slope(theta);
      // Leaving here also avoids dividing by a zero slope. With only k1 = −0.1 and θd = 1.5, the
      // first step goes from 1.5 to 2.54, past the fold at 1.83, and the slope there is −0.93; no
      // root exists, as the polynomial peaks at 1.22.
      if (d <= 0.0) {
        met_fold = true;
        break;
      }
      const double step = (poly.value(theta) - theta_d) / d;
      theta = std::min(std::numbers::pi, std::max(0.0, theta - step));
      // The step is tested before clamping, so a solve held at π by a root further out does not
      // count as converged.
      if (std::abs(step) < 1e-10) {
        converged = true;
        break;
      }
    }
    const radial_branch::OddPoly<4> branch{{k1, k2, k3, k4}};
    // Positive slopes at the visited points do not prove that the polynomial rises all the way
    // from the axis, since a step can jump over a fold.
    if (converged && !met_fold && branch.rising_to(theta)) return {true, theta};
  }
  // Otherwise the root on the monotone branch, or the branch end when the branch falls short.
  const auto rec = radial_branch::recover_on_branch(radial_branch::OddPoly<4>{{k1, k2, k3, k4}}, theta_d);
  return {rec.ok, rec.theta};
}

Vec3 wide_angle_blend(const Vec3& p, double xd, double yd, double rho) {
  if (rho <= kHalfPi) return p;
  const Vec3 e = equidistant_ray(xd, yd, rho);
  if (rho >= kBlendEnd) return e;
  const double t = (rho - kHalfPi) / kBlendWidth;
  // The weight has zero slope at both ends, so the blend joins without a kink; at 95°, t = 0.5 and
  // s = 0.25 · 2 = 0.5.
  const double s = t * t * (3.0 - 2.0 * t);
  const Vec3 m{(1.0 - s) * p[0] + s * e[0], (1.0 - s) * p[1] + s * e[1], (1.0 - s) * p[2] + s * e[2]};
  const double len = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
  return {m[0] / len, m[1] / len, m[2] / len};
}

Vec3 equidistant_fisheye_to_ray(double xd, double yd, double k1, double k2, double k3, double k4) {
  const double rho = std::sqrt(xd * xd + yd * yd);
  // Returned before the divisions by rho, which at the centre would be 0 / 0.
  if (rho < kOnAxisEpsilon) return {0.0, 0.0, 1.0};
  const ThetaRecovery rec = recover_theta_equidistant(rho, k1, k2, k3, k4);
  if (!rec.ok) return equidistant_ray(xd, yd, rho);
  const auto sc = lens_sincos::sin_cos(rec.theta);
  return wide_angle_blend({sc.s * xd / rho, sc.s * yd / rho, sc.c}, xd, yd, rho);
}

std::optional<PointJacobian> radial_fisheye_ray_jacobian(double x, double y, double z, double k) {
  return radial_ray_jacobian(x, y, z, [k](double theta) {
    // The second value must stay the derivative of the first: for k = 0.1 at θ = 1 they are 1.1
    // and 1.3.
    return RadialValue{theta * (1.0 + k * theta * theta), 1.0 + 3.0 * k * theta * theta};
  });
}

}  // namespace orvane_core::camera::distortion::kernels::equidistant
