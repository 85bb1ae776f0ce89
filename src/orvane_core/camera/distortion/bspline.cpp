#include "orvane_core/camera/distortion/bspline.hpp"

#include <algorithm>
#include <cmath>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::distortion::bspline {

namespace {

bool domain_usable(double domain) { return domain > 0.0 && std::isfinite(domain); }

struct Sum {
  double value = 0.0;
  double deriv = 0.0;
};

// Σ c·N and Σ c·N' over the span; basis indexes 0 and 1 carry no coefficient.
Sum weighted_sum(const BasisValues& b, std::span<const double> coefficients) {
  Sum sum;
  for (std::size_t o = 0; o < 4; ++o) {
    const std::size_t i = b.span + o;
    if (i < 2) continue;
    const double c = coefficients[i - 2];
    sum.value += b.values[o] * c;
    sum.deriv += b.derivatives[o] * c;
  }
  return sum;
}

Sum evaluate(std::span<const double> coefficients, double domain, double x) {
  const std::size_t n = coefficients.size();
  if (x > domain) {
    // Straight continuation beyond the domain's end.
    const Sum end = weighted_sum(basis_at(n, domain, domain), coefficients);
    return {end.value + (x - domain) * end.deriv, end.deriv};
  }
  return weighted_sum(basis_at(n, domain, x), coefficients);
}

}  // namespace

BasisValues basis_at(std::size_t n, double domain, double x) {
  ORVANE_CHECK(domain >= 0.0,
               "cannot clamp to an empty range: the upper bound is below the lower bound or NaN");
  ORVANE_CHECK(n >= 2, "a cubic lens spline needs at least two coefficients");
  x = std::clamp(x, 0.0, domain);
  const std::size_t last = n - 1;
  // In units of the knot spacing the knots are the integers clamped to [0, n − 1]: every knot difference
  // is 0, 1, 2 or 3, so the recursion needs no division.
  const double u = x / domain * static_cast<double>(last);
  std::size_t s = 0;
  if (u > 0.0) s = u >= static_cast<double>(n - 2) ? n - 2 : static_cast<std::size_t>(u);

  // Knot indexes of t_(s+1) … t_(s+6); t_s and t_(s+7) take no part.
  auto knot = [&](std::size_t j) {
    const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(s + j) - 3;
    return std::clamp<std::ptrdiff_t>(i, 0, static_cast<std::ptrdiff_t>(last));
  };
  const std::ptrdiff_t k1 = knot(1), k2 = knot(2), k3 = knot(3), k4 = knot(4), k5 = knot(5), k6 = knot(6);
  constexpr std::array<double, 4> inv{0.0, 1.0, 0.5, 1.0 / 3.0};  // zero-width terms count as zero
  auto over = [&](std::ptrdiff_t width) { return inv[static_cast<std::size_t>(width)]; };

  // Cox–de Boor in its triangular form on the span [t_(s+3), t_(s+4)], written out for degree 3.
  const double l1 = u - static_cast<double>(k3), r1 = static_cast<double>(k4) - u;
  const double l2 = u - static_cast<double>(k2), r2 = static_cast<double>(k5) - u;
  const double l3 = u - static_cast<double>(k1), r3 = static_cast<double>(k6) - u;
  double t = over(k4 - k3);
  double n0 = r1 * t, n1 = l1 * t;  // degree 1
  const double t20 = n0 * over(k4 - k2), t21 = n1 * over(k5 - k3);
  const double q0 = r1 * t20, q1 = l2 * t20 + r2 * t21, q2 = l1 * t21;  // degree 2: N_(s+1,2) … N_(s+3,2)
  const double a0 = q0 * over(k4 - k1), a1 = q1 * over(k5 - k2), a2 = q2 * over(k6 - k3);

  BasisValues out;
  out.values = {r1 * a0, l3 * a0 + r2 * a1, l2 * a1 + r3 * a2, l1 * a2};
  out.span = s;
  const double per_x = 3.0 * static_cast<double>(last) / domain;  // d/dx = d/du / h
  out.derivatives = {per_x * -a0, per_x * (a0 - a1), per_x * (a1 - a2), per_x * a2};
  return out;
}

bool is_active(std::span<const double> coefficients, double domain) {
  if (coefficients.size() < 2 || !domain_usable(domain)) return false;
  for (double c : coefficients)
    if (c != 0.0) return true;  // NaN counts as not zero
  return false;
}

double delta(std::span<const double> coefficients, double domain, double x) {
  if (coefficients.size() < 2 || !domain_usable(domain)) return 0.0;
  return evaluate(coefficients, domain, x).value;
}

DeltaAndDeriv delta_and_deriv(std::span<const double> coefficients, double domain, double x) {
  if (coefficients.size() < 2 || !domain_usable(domain)) return {0.0, 0.0};
  const Sum s = evaluate(coefficients, domain, x);
  return {s.value, s.deriv};
}

bool bspline_is_monotone(std::span<const double> coefficients, double domain, double up_to) {
  const std::size_t n = coefficients.size();
  if (n < 2 || !domain_usable(domain)) return true;
  if (1.0 + delta_and_deriv(coefficients, domain, domain).deriv <= 0.0) return false;

  // Control polygon of the derivative: positive everywhere is sufficient.
  const double h = domain / static_cast<double>(n - 1);
  auto knot = [&](std::size_t j) { return std::clamp((static_cast<double>(j) - 3.0) * h, 0.0, domain); };
  auto full = [&](std::size_t i) { return i < 2 ? 0.0 : coefficients[i - 2]; };
  bool polygon_ok = true;
  for (std::size_t i = 2; i <= n + 1; ++i) {
    const double w = knot(i + 3) - knot(i);
    if (w == 0.0) continue;
    const double d = 3.0 * (full(i) - full(i - 1)) / w;
    if (!(1.0 + d > 0.0)) {
      polygon_ok = false;
      break;
    }
  }
  if (polygon_ok) return true;

  double x_end = up_to < domain ? up_to : domain;
  x_end = std::max(x_end, 0.0);
  const std::size_t samples = 64 * (n - 1);
  for (std::size_t j = 0; j <= samples; ++j) {
    const double x = static_cast<double>(j) * x_end / static_cast<double>(samples);
    if (!(1.0 + delta_and_deriv(coefficients, domain, x).deriv > 0.0)) return false;
  }
  return true;
}

}  // namespace orvane_core::camera::distortion::bspline
