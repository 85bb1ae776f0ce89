#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace orvane_core::camera::distortion::bspline {

// The lens correction Δ of the spline models: a clamped uniform cubic B-spline with n coefficients on
// [0, D], knots t_j = clamp((j − 3)·D/(n − 1), 0, D), coefficient c_k weighting basis N_(k+2) so that
// Δ(0) = Δ'(0) = 0, continued linearly beyond D.

// The four non-zero cubic basis values at x (clamped to [0, D]), their span index s (values are
// N_s … N_(s+3)) and their derivatives. Needs n ≥ 2 and D ≥ 0.
struct BasisValues {
  std::array<double, 4> values;
  std::size_t span;
  std::array<double, 4> derivatives;
};
BasisValues basis_at(std::size_t n, double domain, double x);

// True when the spline contributes: n ≥ 2, some coefficient is not zero (NaN counts) and D > 0 finite.
bool is_active(std::span<const double> coefficients, double domain);

// Δ(x); 0 when n < 2 or D is not positive and finite.
double delta(std::span<const double> coefficients, double domain, double x);

struct DeltaAndDeriv {
  double delta;
  double deriv;
};
// (Δ(x), Δ'(x)); (0, 0) when n < 2 or D is not positive and finite.
DeltaAndDeriv delta_and_deriv(std::span<const double> coefficients, double domain, double x);

// True when the lens curve x + Δ(x) keeps increasing: end slope, then the control-polygon test, then a
// dense check of 64 samples per knot span on [0, min(up_to, D)].
bool bspline_is_monotone(std::span<const double> coefficients, double domain, double up_to);

// ---- evaluation ------------------------------------------------------------------------------------
// Δ on one knot span is a cubic in the span's own parameter t ∈ [0, 1]; the evaluation below picks the
// span, forms that cubic from the span's four coefficients and evaluates it by Horner's rule, in plain
// IEEE operations that the batch lane forms repeat in the same order (so both give the same bits).

// What every evaluation of one spline shares. Only for n ≥ 2 and D positive and finite.
struct Curve {
  std::span<const double> coefficients;
  double domain;
  double per_x;      // (n − 1)/D: knot spans per unit of x
  bool per_x_finite;  // false for a D so small that (n − 1)/D overflows; spans are then found by x/D·(n − 1)
  double end_value;  // Δ(D) = c(n−1)
  double end_slope;  // Δ'(D), the slope of the straight continuation
};
// True when n ≥ 2 and D is positive and finite: the spline can be evaluated.
bool usable(std::span<const double> coefficients, double domain);
// Needs usable(coefficients, domain).
Curve curve(std::span<const double> coefficients, double domain);

// Δ on span s (0 ≤ s ≤ n − 2) as a0 + t·(a1 + t·(a2 + t·a3)).
struct SpanCubic {
  double a[4];
};
SpanCubic span_cubic(std::span<const double> coefficients, std::size_t s);

// The span of x ∈ [0, D) (negatives count as 0, NaN gives span 0 and t NaN) and x's parameter in it.
struct SpanPoint {
  std::size_t span;
  double t;
};
inline SpanPoint locate(const Curve& c, double x) {
  const double xc = x < 0.0 ? 0.0 : x;
  const std::size_t last = c.coefficients.size() - 2;
  const double u =
      c.per_x_finite ? xc * c.per_x : xc / c.domain * static_cast<double>(c.coefficients.size() - 1);
  std::size_t s = 0;
  if (u > 0.0) s = u >= static_cast<double>(last) ? last : static_cast<std::size_t>(u);
  return {s, u - static_cast<double>(s)};
}

inline double cubic_value(const SpanCubic& q, double t) {
  return q.a[0] + t * (q.a[1] + t * (q.a[2] + t * q.a[3]));
}
// dΔ/dx from the span's cubic.
inline double cubic_slope(const SpanCubic& q, double t, double per_x) {
  return (q.a[1] + t * (2.0 * q.a[2] + t * (3.0 * q.a[3]))) * per_x;
}
// The straight continuation at x ≥ D; D itself gives c(n−1) exactly.
inline double beyond_value(const Curve& c, double x) {
  return x > c.domain ? c.end_value + (x - c.domain) * c.end_slope : c.end_value;
}

inline double value(const Curve& c, double x) {
  if (x >= c.domain) return beyond_value(c, x);
  const SpanPoint p = locate(c, x);
  return cubic_value(span_cubic(c.coefficients, p.span), p.t);
}
inline DeltaAndDeriv value_and_slope(const Curve& c, double x) {
  if (x >= c.domain) return {beyond_value(c, x), c.end_slope};
  const SpanPoint p = locate(c, x);
  const SpanCubic q = span_cubic(c.coefficients, p.span);
  return {cubic_value(q, p.t), cubic_slope(q, p.t, c.per_x)};
}

// One spline's curve with the cubic of every span formed once, for loops that evaluate the same spline many
// times (the adjustment's): `table_delta` and `table_delta_and_deriv` give the bits of `delta` and
// `delta_and_deriv`. The table reads the coefficients in place: they must outlive it unchanged.
struct SpanTable {
  bool usable = false;
  Curve curve{};
  std::vector<SpanCubic> cubics;
};
void fill_span_table(std::span<const double> coefficients, double domain, SpanTable& table);

inline double table_delta(const SpanTable& t, double x) {
  if (!t.usable) return 0.0;
  if (x >= t.curve.domain) return beyond_value(t.curve, x);
  const SpanPoint p = locate(t.curve, x);
  return cubic_value(t.cubics[p.span], p.t);
}
inline DeltaAndDeriv table_delta_and_deriv(const SpanTable& t, double x) {
  if (!t.usable) return {0.0, 0.0};
  if (x >= t.curve.domain) return {beyond_value(t.curve, x), t.curve.end_slope};
  const SpanPoint p = locate(t.curve, x);
  const SpanCubic& q = t.cubics[p.span];
  return {cubic_value(q, p.t), cubic_slope(q, p.t, t.curve.per_x)};
}

}  // namespace orvane_core::camera::distortion::bspline
