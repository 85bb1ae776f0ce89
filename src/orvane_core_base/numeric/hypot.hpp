#pragma once

#include <cmath>
#include <utility>

namespace orvane_core_base::numeric {

// √(x² + y²) with the bits of std::hypot, inlined: the square root of the rounded sum is corrected by
// one Newton step whose residual is formed without cancellation (Borges' method, which the C library
// uses too). Magnitudes where the squares could overflow or lose bits, zeros and non-finite values
// take the library call, so every input keeps the library's answer.
inline double hypot(double x, double y) {
  double ax = std::fabs(x), ay = std::fabs(y);
  if (ax < ay) std::swap(ax, ay);
  if (!(ax <= 0x1p500) || !(ay >= 0x1p-500)) return std::hypot(x, y);
  double h = std::sqrt(ax * ax + ay * ay);
  double t1, t2;
  if (h <= 2.0 * ay) {
    const double delta = h - ay;
    t1 = ax * (2.0 * delta - ax);
    t2 = (delta - 2.0 * (ax - ay)) * delta;
  } else {
    const double delta = h - ax;
    t1 = 2.0 * delta * (ax - 2.0 * ay);
    t2 = (4.0 * delta - ay) * ay + delta * delta;
  }
  h -= (t1 + t2) / (2.0 * h);
  return h;
}

}  // namespace orvane_core_base::numeric
