#pragma once

#include <array>
#include <cstddef>
#include <span>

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

}  // namespace orvane_core::camera::distortion::bspline
