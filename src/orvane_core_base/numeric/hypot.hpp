#pragma once

#include <cmath>
#include <utility>

namespace orvane_core_base::numeric {

// √(x² + y²) with the bits of std::hypot, inlined: the square root of the rounded sum is corrected by
// one Newton step whose residual is formed without cancellation (Borges' method, which the C library
// uses too). Magnitudes where the squares could overflow or lose bits, zeros and non-finite values
// take the library call, so every input keeps the library's answer.
inline double hypot(double x, double y) {
  const double fx = std::fabs(x), fy = std::fabs(y);
  // Selects rather than branches: the two correction forms alternate unpredictably over data.
  const double ax = fx < fy ? fy : fx, ay = fx < fy ? fx : fy;
  if (!(ax <= 0x1p500) || !(ay >= 0x1p-500)) [[unlikely]]
    return std::hypot(x, y);
  const double h = std::sqrt(ax * ax + ay * ay);
  const bool near = h <= 2.0 * ay;
  const double delta = h - (near ? ay : ax);
  const double t1n = ax * (2.0 * delta - ax), t2n = (delta - 2.0 * (ax - ay)) * delta;
  const double t1f = 2.0 * delta * (ax - 2.0 * ay), t2f = (4.0 * delta - ay) * ay + delta * delta;
  const double t = near ? t1n + t2n : t1f + t2f;
  return h - t / (2.0 * h);
}

}  // namespace orvane_core_base::numeric
