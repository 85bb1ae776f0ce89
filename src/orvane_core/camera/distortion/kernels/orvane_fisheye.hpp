#pragma once

#include <optional>
#include <span>

#include "orvane_core/camera/camera_types.hpp"

namespace orvane_core::camera::distortion::kernels::orvane_fisheye {

struct RadialRecovery {
  bool ok;
  double x;
};

// The x ≥ 0 with x + Δ(x) = target for the spline on [0, domain]: on the straight continuation beyond
// the domain, otherwise by Newton steps kept inside a bracket. Not ok where the curve cannot reach it.
RadialRecovery recover_radial_bspline(std::span<const double> coefficients, double target, double domain);

// The spline fisheye's distortion of a pinhole point: θ = atan r mapped to θ + Δ(θ) along (x, y).
Vec2 distort_orvane_fisheye(std::span<const double> coefficients, double x, double y, double domain);

// The spline fisheye's image of a vision ray (X right, Y down, Z forward); nothing where θ + Δ(θ) ≤ 0.
std::optional<Vec2> distort_ray_orvane_fisheye(std::span<const double> coefficients, double x, double y,
                                               double z, double domain);

// The image point of a vision ray and its 2×3 derivative with respect to (X, Y, Z); nothing where the
// point has no image or lies on the axis behind the camera.
std::optional<PointJacobian> orvane_fisheye_ray_jacobian(std::span<const double> coefficients, double x,
                                                         double y, double z, double domain);

}  // namespace orvane_core::camera::distortion::kernels::orvane_fisheye
