#pragma once

// The angle of a ray from the optical axis, atan2(ρ, w) for ρ > 0, and the full-circle atan2 of the
// equirectangular longitude, by a rational arctangent whose every step is a plain IEEE operation, so
// that a vector form of it (lane_arith.hpp) gives the same bits and the batch projections keep the
// single-element results. Within about two units in the last place of the correctly rounded angle.

#include <cmath>
#include <limits>

namespace orvane_core::camera::distortion::kernels::lens_angle {

inline constexpr double kPiOver2 = 1.57079632679489661923;
inline constexpr double kPiOver4 = 7.85398163397448309616e-1;
inline constexpr double kPiOver2Low = 6.123233995736765886130e-17;  // π/2 minus its double
inline constexpr double kTan3PiOver8 = 2.41421356237309504880;
inline constexpr double kOneOver066 = 1.0 / 0.66;
inline constexpr double kP[5] = {-8.750608600031904122785e-1, -1.615753718733365076637e1,
                                 -7.500855792314704667340e1, -1.228866684490136173410e2,
                                 -6.485021904942025371773e1};
inline constexpr double kQ[5] = {2.485846490142306297962e1, 1.650270098316988542046e2,
                                 4.328810604912902668951e2, 4.853903996359136964868e2,
                                 1.945506571482613964425e2};

// The reduced argument's arctangent t + t·z·P(z)/Q(z), z = t², on |t| ≤ tan(π/8) or so, with P and Q
// split in halves of z² (Estrin's scheme): all terms of one sign for z ≥ 0, on a dependency chain half as
// long, for the lane forms whose time is the chain's latency.
inline double reduced_atan_split(double t) {
  const double z = t * t;
  const double z2 = z * z;
  const double p = (kP[0] * z2 + (kP[1] * z + kP[2])) * z2 + (kP[3] * z + kP[4]);
  const double q = ((z + kQ[0]) * z2 + (kQ[1] * z + kQ[2])) * z2 + (kQ[3] * z + kQ[4]);
  const double r = z * p / q;
  return t * r + t;
}

// atan(n / d) for n, d ≥ 0, not both zero or both infinite (those give NaN), reduced from n and d
// themselves as atan_nonnegative reduces their quotient: one division for the reduced argument instead
// of one for the quotient and one more for its reduction. The range tests scale by constants above one,
// which keeps them close on subnormal operands; n + d must not overflow (operands below 2^1000).
inline double atan_ratio(double n, double d) {
  double base = 0.0, low = 0.0, num = n, den = d;
  if (n > kTan3PiOver8 * d) {
    base = kPiOver2;
    low = kPiOver2Low;
    num = -d;
    den = n;
  } else if (n * kOneOver066 > d) {
    base = kPiOver4;
    low = 0.5 * kPiOver2Low;
    num = n - d;
    den = n + d;
  }
  return base + (reduced_atan_split(num / den) + low);
}

// atan(a) for a ≥ 0 (NaN gives NaN, +∞ gives π/2).
inline double atan_nonnegative(double a) { return atan_ratio(a, 1.0); }

// atan_ratio for any n, d ≥ 0: huge operands scaled down by a power of two first.
inline double atan_ratio_scaled(double n, double d) {
  const double f = n > 0x1p1000 || d > 0x1p1000 ? 0x1p-64 : 1.0;
  return atan_ratio(n * f, d * f);
}

// atan2(rho, w) for rho > 0: the ray's angle from the axis along +w, in [0, π]. rho = √(X² + Y²) is
// finite below 2^513 or infinite, so the reduction's sum cannot overflow.
inline double angle_from_axis(double rho, double w) {
  if (w > 0.0) return atan_ratio(rho, w);
  return kPiOver2 + atan_ratio(-w, rho);
}

// std::atan2(y, x) over the full circle, with its signed zeros, ±π on the cut (y = ±0, x < 0 or x = −0),
// infinities and NaN: the left half plane (sign bit of x set) as π/2 + atan(|x| / |y|).
inline double full_atan2(double y, double x) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double a = std::abs(y), b = std::abs(x);
  // Both infinite: the quotient's limit 1; both zero: the direction x's sign gives.
  const bool both_inf = a == inf && b == inf, both_zero = a == 0.0 && b == 0.0;
  a = both_inf ? 1.0 : a;
  b = both_inf || both_zero ? 1.0 : b;
  const bool left = std::signbit(x);
  const double v = (left ? kPiOver2 : 0.0) + atan_ratio_scaled(left ? b : a, left ? a : b);
  return std::copysign(v, y);
}

// atan2(y, h) for h = √(x² + z²) ≥ 0, the latitude asin(y / |(x, y, z)|) of a direction: NaN where y
// and h are both zero (no direction) or y is infinite, as the quotient y / |(x, y, z)| is there.
inline double latitude(double y, double h) {
  const double a = std::abs(y);
  if (a == std::numeric_limits<double>::infinity()) return std::numeric_limits<double>::quiet_NaN();
  return std::copysign(atan_ratio_scaled(a, h), y);
}

}  // namespace orvane_core::camera::distortion::kernels::lens_angle
