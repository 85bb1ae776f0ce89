#include "orvane_core/camera/distortion/bspline.hpp"

#include <algorithm>
#include <cmath>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::distortion::bspline {

namespace {

bool domain_usable(double domain) { return domain > 0.0 && std::isfinite(domain); }

// The cubic basis on one knot span in the span's parameter t, times 36: row o holds the powers t⁰ … t³
// of N_(s+o). The knots being the integers clamped to [0, n − 1] (in units of the spacing), a span's
// basis depends only on how many of the knots to its left (0, 1, 2 or more) and to its right are
// clamped: nine forms, the last the uniform one of the interior spans.
constexpr double kBasis36[9][4][4] = {
    {{36, -108, 108, -36}, {0, 108, -216, 108}, {0, 0, 108, -108}, {0, 0, 0, 36}},  // n = 2
    {{36, -108, 108, -36}, {0, 108, -162, 63}, {0, 0, 54, -36}, {0, 0, 0, 9}},
    {{36, -108, 108, -36}, {0, 108, -162, 63}, {0, 0, 54, -33}, {0, 0, 0, 6}},
    {{9, -27, 27, -9}, {18, 0, -54, 36}, {9, 27, 27, -63}, {0, 0, 0, 36}},
    {{9, -27, 27, -9}, {21, 9, -45, 21}, {6, 18, 18, -21}, {0, 0, 0, 9}},
    {{9, -27, 27, -9}, {21, 9, -45, 21}, {6, 18, 18, -18}, {0, 0, 0, 6}},
    {{6, -18, 18, -6}, {21, -9, -45, 33}, {9, 27, 27, -63}, {0, 0, 0, 36}},
    {{6, -18, 18, -6}, {24, 0, -36, 18}, {6, 18, 18, -21}, {0, 0, 0, 9}},
    {{6, -18, 18, -6}, {24, 0, -36, 18}, {6, 18, 18, -18}, {0, 0, 0, 6}},  // interior
};

// The form of span s of n − 1 spans.
const double (&span_form(std::size_t n, std::size_t s))[4][4] {
  const std::size_t right = n - 2 - s;
  return kBasis36[3 * std::min<std::size_t>(s, 2) + std::min<std::size_t>(right, 2)];
}

}  // namespace

BasisValues basis_at(std::size_t n, double domain, double x) {
  ORVANE_CHECK(domain >= 0.0,
               "cannot clamp to an empty range: the upper bound is below the lower bound or NaN");
  ORVANE_CHECK(n >= 2, "a cubic lens spline needs at least two coefficients");
  x = std::clamp(x, 0.0, domain);
  const std::size_t last = n - 1;
  const double u = x / domain * static_cast<double>(last);
  std::size_t s = 0;
  if (u > 0.0) s = u >= static_cast<double>(n - 2) ? n - 2 : static_cast<std::size_t>(u);
  const double t = u - static_cast<double>(s);
  const auto& form = span_form(n, s);
  const double per_x = static_cast<double>(last) / domain;  // d/dx = d/du / h
  BasisValues out;
  out.span = s;
  for (std::size_t o = 0; o < 4; ++o) {
    const double* m = form[o];
    out.values[o] = (m[0] + t * (m[1] + t * (m[2] + t * m[3]))) / 36.0;
    out.derivatives[o] = (m[1] + t * (2.0 * m[2] + t * (3.0 * m[3]))) / 36.0 * per_x;
  }
  return out;
}

bool is_active(std::span<const double> coefficients, double domain) {
  if (coefficients.size() < 2 || !domain_usable(domain)) return false;
  for (double c : coefficients)
    if (c != 0.0) return true;  // NaN counts as not zero
  return false;
}

bool usable(std::span<const double> coefficients, double domain) {
  return coefficients.size() >= 2 && domain_usable(domain);
}

Curve curve(std::span<const double> coefficients, double domain) {
  const std::size_t n = coefficients.size();
  const double per_x = static_cast<double>(n - 1) / domain;
  // At D only N_(n+1) is non-zero and the slope is that of the last control-polygon leg, 3·(c(n−1) − c(n−2))/h.
  return {coefficients,           domain, per_x, std::isfinite(per_x), coefficients[n - 1],
          3.0 * (coefficients[n - 1] - coefficients[n - 2]) * per_x};
}

SpanCubic span_cubic(std::span<const double> coefficients, std::size_t s) {
  const std::size_t n = coefficients.size();
  const auto& form = span_form(n, s);
  // Basis indexes 0 and 1 carry no coefficient.
  const double c0 = s >= 2 ? coefficients[s - 2] : 0.0, c1 = s >= 1 ? coefficients[s - 1] : 0.0;
  const double c2 = coefficients[s], c3 = coefficients[s + 1];
  SpanCubic q;
  for (std::size_t k = 0; k < 4; ++k)
    q.a[k] = (form[0][k] * c0 + form[1][k] * c1 + form[2][k] * c2 + form[3][k] * c3) / 36.0;
  return q;
}

void fill_span_table(std::span<const double> coefficients, double domain, SpanTable& table) {
  table.usable = usable(coefficients, domain);
  table.cubics.clear();
  if (!table.usable) return;
  table.curve = curve(coefficients, domain);
  for (std::size_t s = 0; s + 1 < coefficients.size(); ++s) table.cubics.push_back(span_cubic(coefficients, s));
}

double delta(std::span<const double> coefficients, double domain, double x) {
  if (!usable(coefficients, domain)) return 0.0;
  return value(curve(coefficients, domain), x);
}

DeltaAndDeriv delta_and_deriv(std::span<const double> coefficients, double domain, double x) {
  if (!usable(coefficients, domain)) return {0.0, 0.0};
  return value_and_slope(curve(coefficients, domain), x);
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
