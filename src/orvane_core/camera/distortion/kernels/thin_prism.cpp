/*
 * Inverts the thin-prism fisheye map with the shared Newton solvers, one entry taking a caller's
 * start and the other following the branch from the axis. Undistortion first recovers (u, v), then
 * stretches its length from θ to tan θ.
 */
#include "orvane_core/camera/distortion/kernels/thin_prism.hpp"

#include <cmath>

#include "orvane_core/camera/distortion/kernels/newton.hpp"

namespace orvane_core::camera::distortion::kernels {

Vec2 newton::newton_thin_prism(const Vec2& target, const Vec2& start, double k1, double k2, double p1,
                               double p2, double k3, double k4, double sx1, double sy1) {
  auto forward = [&](double u, double v) {
    return thin_prism::thin_prism_map(u, v, k1, k2, p1, p2, k3, k4, sx1, sy1);
  };
  auto jacobian = [&](double u, double v) {
    return thin_prism::thin_prism_map_jacobian(u, v, k1, k2, p1, p2, k3, k4, sx1, sy1);
  };
  return newton_2d(forward, jacobian, target, start);
}

// The branch bound is built from the same coefficients as the map and Jacobian; they must stay in
// step.
Vec2 thin_prism::recover_equidistant_thin_prism(double xd, double yd, double k1, double k2, double p1,
                                                double p2, double k3, double k4, double sx1, double sy1) {
  auto forward = [&](double u, double v) { return thin_prism_map(u, v, k1, k2, p1, p2, k3, k4, sx1, sy1); };
  auto jacobian = [&](double u, double v) {
    return thin_prism_map_jacobian(u, v, k1, k2, p1, p2, k3, k4, sx1, sy1);
  };
  return newton::newton_2d_from_axis(
      forward, jacobian, prism_branch::thin_prism_branch(k1, k2, p1, p2, k3, k4, sx1, sy1), {xd, yd});
}

Vec2 thin_prism::undistort_thin_prism_fisheye(double xd, double yd, double k1, double k2, double p1,
                                              double p2, double k3, double k4, double sx1, double sy1) {
  const double rho = std::sqrt(xd * xd + yd * yd);
  if (rho < kOnAxisEpsilon) return {xd, yd};
  const Vec2 uv = recover_equidistant_thin_prism(xd, yd, k1, k2, p1, p2, k3, k4, sx1, sy1);
  const double theta = std::sqrt(uv[0] * uv[0] + uv[1] * uv[1]);
  // The recovered angle needs its own check, since the next line divides by it; tan θ / θ tends to
  // 1 here.
  if (theta < kOnAxisEpsilon) return uv;
  // For uv = (0.6, 0.8), θ is 1 and s about 1.557, giving roughly (0.934, 1.246).
  const double s = std::tan(theta) / theta;
  return {s * uv[0], s * uv[1]};
}

}  // namespace orvane_core::camera::distortion::kernels
