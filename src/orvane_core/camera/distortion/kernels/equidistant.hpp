#pragma once

#include <optional>

#include "orvane_core/camera/camera_types.hpp"

namespace orvane_core::camera::distortion::kernels::equidistant {

struct ThetaRecovery {
  bool ok;
  double theta;
};

// The angle θ ≥ 0 on the polynomial's rising branch from the axis with θ·(1 + k1θ² + k2θ⁴ + k3θ⁶ + k4θ⁸)
// = θd: clamped Newton steps from θd where they converge on that branch, otherwise a bracketed Newton solve
// on the branch. Not ok when the branch ends (at its fold) below θd; θ is then the fold angle.
ThetaRecovery recover_theta_equidistant(double theta_d, double k1, double k2, double k3, double k4);

// The unit vision ray (X right, Y down, Z forward) of a polynomial fisheye point. From π/2 to 100° of
// distorted radius the polynomial's ray is blended towards the equidistant ray, which alone is used beyond.
Vec3 equidistant_fisheye_to_ray(double xd, double yd, double k1, double k2, double k3, double k4);

// Blends the ray `p` of a solved angle towards the equidistant ray of (xd, yd) by the distorted radius
// rho (> 0): p up to π/2, the equidistant ray from 100°, a smoothstep mix renormalised between.
Vec3 wide_angle_blend(const Vec3& p, double xd, double yd, double rho);

// The image point of a vision ray under θd = θ(1 + kθ²) and its 2×3 derivative with respect to (X, Y, Z);
// nothing for the zero vector, for a ray straight behind and where the radius has turned non-positive.
std::optional<PointJacobian> radial_fisheye_ray_jacobian(double x, double y, double z, double k);

}  // namespace orvane_core::camera::distortion::kernels::equidistant
