#include "orvane_core_base/geometry/primitives/polynomial.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvane_core_base::geometry {
namespace {

// Real roots of finite coefficients are finite; a non-finite value here comes from overflow and would
// only mislead the caller.
void push_finite(PolynomialRoots& roots, double v) {
  if (std::isfinite(v)) roots.push_back(v);
}

}  // namespace

PolynomialRoots solve_quadratic(double a, double b, double c) {
  PolynomialRoots roots;
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c)) return roots;
  if (std::abs(a) < 1e-300) {
    if (std::abs(b) >= 1e-300) push_finite(roots, -c / b);
    return roots;
  }
  const double disc = b * b - 4.0 * a * c;
  if (disc < 0.0) return roots;
  const double sq = std::sqrt(disc);
  const double sgn = std::signbit(b) ? -1.0 : 1.0;
  // The sign choice avoids cancellation between b and the root of the discriminant.
  const double q = -(b + sgn * sq) / 2.0;
  if (std::abs(q) > 1e-300) {
    push_finite(roots, q / a);
    push_finite(roots, c / q);
  } else {
    push_finite(roots, (-b + sq) / (2.0 * a));
    push_finite(roots, (-b - sq) / (2.0 * a));
  }
  return roots;
}

PolynomialRoots solve_cubic(double a, double b, double c, double d) {
  PolynomialRoots roots;
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(d)) return roots;
  if (std::abs(a) < 1e-13) return solve_quadratic(b, c, d);
  const double bb = b / a, cc = c / a, dd = d / a;
  // Depressed cubic t³ + p·t + q with x = t − shift.
  const double p = cc - bb * bb / 3.0;
  const double q = 2.0 * bb * bb * bb / 27.0 - bb * cc / 3.0 + dd;
  const double h = p * p * p / 27.0 + q * q / 4.0;
  const double shift = bb / 3.0;
  if (h > 0.0) {
    const double sh = std::sqrt(h);
    push_finite(roots, std::cbrt(-q / 2.0 + sh) + std::cbrt(-q / 2.0 - sh) - shift);
  } else if (std::abs(h) <= 1e-300 || (std::abs(p) < 1e-300 && std::abs(q) < 1e-300)) {
    push_finite(roots, std::abs(p) < 1e-300 ? -shift : 3.0 * q / p - shift);
  } else {
    const double m = 2.0 * std::sqrt(-p / 3.0);
    const double r = std::clamp(3.0 * q / (p * m), -1.0, 1.0);
    const double phi = std::acos(r);
    constexpr double two_pi = 2.0 * std::numbers::pi;
    push_finite(roots, m * std::cos(phi / 3.0) - shift);
    push_finite(roots, m * std::cos((phi + two_pi) / 3.0) - shift);
    push_finite(roots, m * std::cos((phi + 2.0 * two_pi) / 3.0) - shift);
  }
  return roots;
}

}  // namespace orvane_core_base::geometry
