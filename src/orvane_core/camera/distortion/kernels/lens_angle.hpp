#pragma once

// The angle of a ray from the optical axis, atan2(ρ, w) for ρ > 0, by a rational arctangent whose every
// step is a plain IEEE operation, so that a vector form of it (lane_projection.cpp) gives the same bits
// and the batch projections of the fisheye lenses keep the single-element results. Within about two
// units in the last place of the correctly rounded angle.

#include <cmath>

namespace orvane_core::camera::distortion::kernels::lens_angle {

inline constexpr double kPiOver2 = 1.57079632679489661923;
inline constexpr double kPiOver4 = 7.85398163397448309616e-1;
inline constexpr double kPiOver2Low = 6.123233995736765886130e-17;  // π/2 minus its double
inline constexpr double kTan3PiOver8 = 2.41421356237309504880;
inline constexpr double kP[5] = {-8.750608600031904122785e-1, -1.615753718733365076637e1,
                                 -7.500855792314704667340e1, -1.228866684490136173410e2,
                                 -6.485021904942025371773e1};
inline constexpr double kQ[5] = {2.485846490142306297962e1, 1.650270098316988542046e2,
                                 4.328810604912902668951e2, 4.853903996359136964868e2,
                                 1.945506571482613964425e2};

// The reduced argument's arctangent t + t·z·P(z)/Q(z), z = t², on |t| ≤ tan(π/8) or so.
inline double reduced_atan(double t) {
  const double z = t * t;
  const double p = (((kP[0] * z + kP[1]) * z + kP[2]) * z + kP[3]) * z + kP[4];
  const double q = ((((z + kQ[0]) * z + kQ[1]) * z + kQ[2]) * z + kQ[3]) * z + kQ[4];
  const double r = z * p / q;
  return t * r + t;
}

// atan(a) for a ≥ 0 (NaN gives NaN, +∞ gives π/2): a is reduced by π/2 − atan(1/a) above tan(3π/8)
// and by π/4 + atan((a − 1)/(a + 1)) above 0.66.
inline double atan_nonnegative(double a) {
  double base = 0.0, low = 0.0, t = a;
  if (a > kTan3PiOver8) {
    base = kPiOver2;
    low = kPiOver2Low;
    t = -1.0 / a;
  } else if (a > 0.66) {
    base = kPiOver4;
    low = 0.5 * kPiOver2Low;
    t = (a - 1.0) / (a + 1.0);
  }
  return base + (reduced_atan(t) + low);
}

// atan2(rho, w) for rho > 0: the ray's angle from the axis along +w, in [0, π].
inline double angle_from_axis(double rho, double w) {
  if (w > 0.0) return atan_nonnegative(rho / w);
  return kPiOver2 + atan_nonnegative(-w / rho);
}

}  // namespace orvane_core::camera::distortion::kernels::lens_angle
