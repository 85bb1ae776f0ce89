#pragma once

// The monotone branch of an odd radial polynomial h(θ) = θ·(1 + c1θ² + c2θ⁴ + … + cnθ²ⁿ), the shape of
// every polynomial fisheye's distorted radius: where its slope first turns non-positive, and the angle on
// the branch from the axis that reaches a given radius. Internal to the distortion kernels.

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace orvane_core::camera::distortion::kernels::radial_branch {

template <int N>
struct OddPoly {
  std::array<double, N> c;

  double value(double t) const {
    const double t2 = t * t;
    double acc = c[N - 1];
    for (int j = N - 2; j >= 0; --j) acc = c[j] + t2 * acc;
    return t * (1.0 + t2 * acc);
  }
  double slope(double t) const {
    const double t2 = t * t;
    double acc = (2 * N + 1) * c[N - 1];
    for (int j = N - 2; j >= 0; --j) acc = (2 * j + 3) * c[j] + t2 * acc;
    return 1.0 + t2 * acc;
  }
  // A floor of the slope, and of value(t) / t, on [0, b]: every negative term at its largest. It falls
  // monotonically with b, each step rounding monotonically.
  double slope_floor(double b) const {
    const double b2 = b * b;
    double low = 1.0, p = 1.0;
    for (int j = 0; j < N; ++j) {
      p *= b2;
      low += std::min(0.0, (2 * j + 3) * c[j]) * p;
    }
    return low;
  }
  // True when the slope is provably positive on [0, b].
  bool surely_rising_to(double b) const { return slope_floor(b) > 0.0; }
  // The last angle with positive slope before the slope first turns non-positive in (0, b], or b when it
  // stays positive. Sampled finely, then narrowed by 64 halvings.
  double branch_end(double b) const {
    if (surely_rising_to(b)) return b;
    constexpr int kSamples = 256;
    double lo = 0.0;
    for (int i = 1; i <= kSamples; ++i) {
      const double t = b * i / kSamples;
      if (!(slope(t) > 0.0)) {
        double hi = t;
        for (int k = 0; k < 64; ++k) {
          const double mid = (lo + hi) / 2.0;
          if (slope(mid) > 0.0)
            lo = mid;
          else
            hi = mid;
        }
        return lo;
      }
      lo = t;
    }
    return b;
  }
  // True when the slope stays positive on [0, t].
  bool rising_to(double t) const { return surely_rising_to(t) || branch_end(t) == t; }

  // The angle in [0, end] with h = target, h rising on [0, end] and h(end) ≥ target > 0: Newton steps
  // kept inside a shrinking bracket, halving where a step would leave it.
  double solve_on_branch(double target, double end) const {
    double lo = 0.0, hi = end;
    double t = std::min(target, end);
    for (int i = 0; i < 200; ++i) {
      const double e = value(t) - target;
      if (e == 0.0) return t;
      if (e > 0.0)
        hi = t;
      else
        lo = t;
      const double d = slope(t);
      double next = (lo + hi) / 2.0;
      if (d > 0.0) {
        const double newton = t - e / d;
        if (newton >= lo && newton <= hi) next = newton;
      }
      const bool done = std::abs(next - t) < 1e-15 * std::max(1.0, t) || hi - lo < 1e-15;
      t = next;
      if (done) break;
    }
    return t;
  }
};

// The radius on the monotone branch from the axis with h = target: {true, θ}; or, when the branch never
// reaches it, its end: π (trusted, as a clamped solve would give) when h rises all the way, else the fold
// angle, trusted only when h there reaches the target within 1e-10.
struct BranchRecovery {
  bool ok;
  double theta;
};
template <int N>
inline BranchRecovery recover_on_branch(const OddPoly<N>& poly, double target) {
  if (!(target > 0.0)) return {true, std::isnan(target) ? target : 0.0};
  const double end = poly.branch_end(std::numbers::pi);
  const double top = poly.value(end);
  if (top < target) return {end == std::numbers::pi || top >= target - 1e-10, end};
  return {true, poly.solve_on_branch(target, end)};
}

}  // namespace orvane_core::camera::distortion::kernels::radial_branch
