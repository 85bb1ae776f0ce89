/*
 * Inverts the radial-tangential thin-prism map by handing its forward map, exact Jacobian and
 * branch bound to the shared Newton solver.
 */
#include "orvane_core/camera/distortion/kernels/rad_tan.hpp"

#include "orvane_core/camera/distortion/kernels/newton.hpp"

namespace orvane_core::camera::distortion::kernels::rad_tan {

Vec2 recover_equidistant_rad_tan_thin_prism(double xd, double yd, double k0, double k1, double k2, double k3,
                                            double k4, double k5, double p0, double p1, double s0, double s1,
                                            double s2, double s3) {
  // Positional initialisation: the arguments must keep the struct's field order. Both lambdas and
  // the branch bound read this one set, so they describe the same lens.
  const RadTanThinPrism c{k0, k1, k2, k3, k4, k5, p0, p1, s0, s1, s2, s3};
  auto forward = [&](double u, double v) { return rad_tan_map(u, v, c); };
  auto jacobian = [&](double u, double v) { return rad_tan_map_jacobian(u, v, c); };
  return newton::newton_2d_from_axis(forward, jacobian, prism_branch::rad_tan_branch(c), {xd, yd});
}

}  // namespace orvane_core::camera::distortion::kernels::rad_tan
