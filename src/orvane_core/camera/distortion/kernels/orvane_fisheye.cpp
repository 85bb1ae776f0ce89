/*
 * Maps points and rays through a spline fisheye whose distorted radius is θ + Δ(θ), and inverts
 * that radius. The distortion functions scale (x, y) by distorted radius over input radius, so the
 * direction in the image stays fixed. An inactive spline takes a separate path with Δ = 0, a plain
 * equidistant fisheye. The recovery function works on the radius alone, and its result is valid
 * only when ok is true.
 */
#include "orvane_core/camera/distortion/kernels/orvane_fisheye.hpp"

#include <algorithm>
#include <cmath>

#include "orvane_core/camera/distortion/bspline.hpp"
#include "orvane_core/camera/distortion/kernels/equidistant.hpp"
#include "orvane_core/camera/distortion/kernels/lens_angle.hpp"
#include "orvane_core/camera/distortion/kernels/radial_ray_jacobian.hpp"

namespace orvane_core::camera::distortion::kernels::orvane_fisheye {

RadialRecovery recover_radial_bspline(std::span<const double> coefficients, double target, double domain) {
  if (target <= 0.0) return {true, 0.0};
  if (!bspline::is_active(coefficients, domain)) {
    // Δ = 0: the curve is x itself (end value D, end slope 1), which the first Newton step meets exactly.
    if (domain <= 0.0) return {false, 0.0};
    // Written in the same form as the continuation below with Δ = 0, so both round alike.
    if (target >= domain) return {true, domain + (target - domain)};
    return {true, target};
  }
  const bspline::Curve c = bspline::curve(coefficients, domain);
  const double g = domain + c.end_value, m = 1.0 + c.end_slope;
  if (g <= 0.0) return {false, 0.0};
  if (target >= g) {
    // Past the domain the curve is a straight line of slope m. With domain 1, end value 0.2 and
    // end slope 0.5, g is 1.2 and m is 1.5, so target 1.5 gives 1 + 0.3 / 1.5 = 1.2.
    if (m > 0.0) return {true, domain + (target - g) / m};
    // A flat or falling continuation never climbs above g, so only the end of the domain itself
    // can match.
    return {target == g, domain};
  }
  double lo = 0.0, hi = domain;
  double x = std::min(target, domain);
  for (int i = 0; i < 100; ++i) {
    const auto d = bspline::value_and_slope(c, x);
    const double e = x + d.delta - target;
    if (e == 0.0) return {true, x};
    if (e > 0.0)
      hi = x;
    else
      lo = x;
    const double slope = 1.0 + d.deriv;
    // Bisection is the fallback when the slope is not positive or the Newton step would leave [lo,
    // hi].
    double next = (lo + hi) / 2.0;
    if (slope > 0.0) {
      const double newton = x - e / slope;
      if (newton >= lo && newton <= hi) next = newton;
    }
    const bool done = std::abs(next - x) < 1e-10;
    x = next;
    if (done) break;
  }
  return {true, x};
}

Vec2 distort_orvane_fisheye(std::span<const double> coefficients, double x, double y, double domain) {
  const double r = std::sqrt(x * x + y * y);
  // Returning early avoids dividing by a vanishing r; atan r is nearly r here.
  if (r < kOnAxisEpsilon) return {x, y};
  const double theta = std::atan(r);
  if (!bspline::is_active(coefficients, domain)) {
    const double s = theta / r;
    return {s * x, s * y};
  }
  const double s = (theta + bspline::delta(coefficients, domain, theta)) / r;
  return {x * s, y * s};
}

std::optional<Vec2> distort_ray_orvane_fisheye(std::span<const double> coefficients, double x, double y,
                                               double z, double domain) {
  const double rho = std::sqrt(x * x + y * y);
  if (rho < kOnAxisEpsilon) return Vec2{0.0, 0.0};
  const double theta = lens_angle::angle_from_axis(rho, z);
  if (!bspline::is_active(coefficients, domain)) return Vec2{theta * x / rho, theta * y / rho};
  const double rd = theta + bspline::delta(coefficients, domain, theta);
  // A negative radius would mirror the point through the axis.
  if (theta > 0.0 && rd <= 0.0) return std::nullopt;
  const double s = rd / rho;
  return Vec2{s * x, s * y};
}

std::optional<PointJacobian> orvane_fisheye_ray_jacobian(std::span<const double> coefficients, double x,
                                                         double y, double z, double domain) {
  if (!bspline::is_active(coefficients, domain))
    return equidistant::radial_fisheye_ray_jacobian(x, y, z, 0.0);
  return radial_ray_jacobian(x, y, z, [&](double theta) {
    const auto d = bspline::delta_and_deriv(coefficients, domain, theta);
    return RadialValue{theta + d.delta, 1.0 + d.deriv};
  });
}

}  // namespace orvane_core::camera::distortion::kernels::orvane_fisheye
