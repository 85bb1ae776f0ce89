#pragma once

// sin and cos of a lens angle together, by a reduction modulo π/2 and polynomial kernels whose every
// step is a plain IEEE operation, so that the four-lane form (lane_fisheye_rays.cpp) gives the same bits
// and the batch pixel rays of the fisheye lenses keep the single-element results. Within about one unit in
// the last place of the C library's results up to |x| ≤ kReach; beyond it (and for NaN, ±∞) the C
// library's own results.

#include <bit>
#include <cmath>
#include <cstdint>

namespace orvane_core::camera::distortion::kernels::lens_sincos {

inline constexpr double kReach = 1e5;  // well inside the three-part reduction's exact range

inline constexpr double kTwoOverPi = 6.36619772367581382433e-01;
// π/2 in parts of 33 bits (so that n·part is exact for the n in reach), each with the tail below it.
inline constexpr double kPio2_1 = 1.57079632673412561417e+00;
inline constexpr double kPio2_1t = 6.07710050650619224932e-11;
inline constexpr double kPio2_2 = 6.07710050630396597660e-11;
inline constexpr double kPio2_2t = 2.02226624879595063154e-21;
inline constexpr double kPio2_3 = 2.02226624871116645580e-21;
inline constexpr double kPio2_3t = 8.47842766036889956997e-32;

inline constexpr double kS[6] = {-1.66666666666666324348e-01, 8.33333333332248946124e-03,
                                 -1.98412698298579493134e-04, 2.75573137070700676789e-06,
                                 -2.50507602534068634195e-08, 1.58969099521155010221e-10};
inline constexpr double kC[6] = {4.16666666666666019037e-02, -1.38888888888741095749e-03,
                                 2.48015872894767294178e-05, -2.75573143513906633035e-07,
                                 2.08757232129817482790e-09, -1.13596475577881948265e-11};

struct SinCos {
  double s, c;
};

// The biased exponent of |x|.
inline std::int64_t exponent_bits(double x) { return (std::bit_cast<std::int64_t>(x) >> 52) & 0x7ff; }

// sin(y0 + y1) and cos(y0 + y1) on |y0| ≤ π/4, y1 the reduced argument's tail.
inline double kernel_sin(double x, double y) {
  const double z = x * x;
  const double v = z * x;
  const double r = kS[1] + z * (kS[2] + z * (kS[3] + z * (kS[4] + z * kS[5])));
  return x - ((z * (0.5 * y - v * r) - y) - v * kS[0]);
}
inline double kernel_cos(double x, double y) {
  const double z = x * x;
  const double w = z * z;
  const double r = z * (kC[0] + z * (kC[1] + z * kC[2])) + w * w * (kC[3] + z * (kC[4] + z * kC[5]));
  const double hz = 0.5 * z;
  const double a = 1.0 - hz;
  return a + (((1.0 - a) - hz) + (z * r - x * y));
}

// x − n·π/2 as y0 + y1 for n = round(x·2/π): one part of π/2 where little cancels, two or three where
// x lies close to a multiple of π/2.
inline void reduce(double x, double fn, double& y0, double& y1) {
  double r = x - fn * kPio2_1;
  double w = fn * kPio2_1t;
  y0 = r - w;
  const std::int64_t j = exponent_bits(x);
  if (j - exponent_bits(y0) > 16) {
    double t = r;
    w = fn * kPio2_2;
    r = t - w;
    w = fn * kPio2_2t - ((t - r) - w);
    y0 = r - w;
    if (j - exponent_bits(y0) > 49) {
      t = r;
      w = fn * kPio2_3;
      r = t - w;
      w = fn * kPio2_3t - ((t - r) - w);
      y0 = r - w;
    }
  }
  y1 = (r - y0) - w;
}

inline SinCos sin_cos(double x) {
  if (!(std::abs(x) <= kReach)) return {std::sin(x), std::cos(x)};
  const double fn = std::nearbyint(x * kTwoOverPi);
  double y0, y1;
  reduce(x, fn, y0, y1);
  const double s = kernel_sin(y0, y1), c = kernel_cos(y0, y1);
  switch (static_cast<int>(static_cast<std::int64_t>(fn) & 3)) {
    case 0:
      return {s, c};
    case 1:
      return {c, -s};
    case 2:
      return {-s, -c};
    default:
      return {-c, s};
  }
}

}  // namespace orvane_core::camera::distortion::kernels::lens_sincos
