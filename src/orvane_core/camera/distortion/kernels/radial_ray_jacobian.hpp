#pragma once

#include <cmath>
#include <optional>

#include "orvane_core/camera/camera_types.hpp"

namespace orvane_core::camera::distortion::kernels {

// The distorted radius h(θ) of a radially symmetric fisheye at one angle, and dh/dθ there.
struct RadialValue {
  double h;
  double slope;
};

// The image point h(θ)·(X, Y)/ρ of a vision ray (θ its angle from +Z, ρ its distance from the axis)
// and its 2×3 derivative with respect to (X, Y, Z); `radial(θ)` gives h and dh/dθ. Nothing for the zero
// vector, for an on-axis ray that does not look forward and where h has turned non-positive.
template <class Radial>
std::optional<PointJacobian> radial_ray_jacobian(double x, double y, double z, const Radial& radial) {
  const double rho2 = x * x + y * y;
  const double f = rho2 + z * z;
  if (f == 0.0) return std::nullopt;
  const double rho = std::sqrt(rho2);
  if (std::sqrt(f) * 1e-12 >= rho) {
    if (!(z > 0.0)) return std::nullopt;
    return PointJacobian{{0.0, 0.0}, {{{1.0 / z, 0.0, 0.0}, {0.0, 1.0 / z, 0.0}}}};
  }
  const double theta = std::atan2(rho, z);
  const RadialValue r = radial(theta);
  const double h = r.h;
  if (theta > 0.0 && h <= 0.0) return std::nullopt;
  const double a = x / rho, b = y / rho;
  const double c = r.slope;
  const double gc = z / f * c;
  const double m = h / rho;
  const double off = a * b * (gc - m);
  return PointJacobian{
      {h * a, h * b},
      {{{a * a * gc + b * b * m, off, -c * x / f}, {off, b * b * gc + a * a * m, -c * y / f}}}};
}

}  // namespace orvane_core::camera::distortion::kernels
