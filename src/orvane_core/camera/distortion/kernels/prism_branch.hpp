#pragma once

// The branch from the axis of the two thin-prism fisheye maps, tangential and prism terms included: the
// points (u, v) whose segment from the axis keeps the map's Jacobian determinant positive. A cheap bound
// proves it for a whole disc around the axis; beyond the bound the determinant is sampled along the
// segment. Internal to the distortion kernels.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "orvane_core/camera/distortion/kernels/rad_tan.hpp"
#include "orvane_core/camera/distortion/kernels/radial_branch.hpp"

namespace orvane_core::camera::distortion::kernels::prism_branch {

// THIN_PRISM_FISHEYE: the Jacobian is the radial map's, symmetric with eigenvalues h'(t) and h(t)/t, plus
// the tangential and prism terms, a matrix linear in (u, v) whose norm is at most `tangent`·t. The
// determinant stays positive while the radial slope's floor exceeds that norm.
struct ThinPrismBranch {
  radial_branch::OddPoly<4> radial;
  double tangent;

  // True when every point of the disc of radius b lies on the branch. Falls monotonically with b.
  bool surely_within(double b) const { return radial.slope_floor(b) - tangent * b > 0.0; }
};

inline ThinPrismBranch thin_prism_branch(double k1, double k2, double p1, double p2, double k3, double k4,
                                         double sx1, double sy1) {
  // The four entries of the tangential and prism derivative, each a linear form in (u, v).
  const double g[8] = {6.0 * p2 + 2.0 * sx1, 2.0 * p1, 2.0 * p1, 2.0 * p2 + 2.0 * sx1,
                       2.0 * p1 + 2.0 * sy1, 2.0 * p2, 2.0 * p2, 6.0 * p1 + 2.0 * sy1};
  double sum = 0.0;
  for (const double x : g) sum += x * x;
  return {{{k1, k2, k3, k4}}, std::sqrt(sum)};
}

// RAD_TAN_THIN_PRISM_FISHEYE: the tangential and prism map T acts on the radial image (a, b), so the
// determinant is det J_T · det J_R. det J_R stays positive while the radial part rises; J_T is the identity
// plus entries of at most lin·r + cub·r³ at radius r = |(a, b)|, which keep det J_T positive while their
// Frobenius norm stays below 1.
struct RadTanBranch {
  radial_branch::OddPoly<6> radial;
  std::array<double, 4> lin, cub;

  bool surely_within(double b) const {
    if (!radial.surely_rising_to(b)) return false;
    // r ≤ b·(1 + Σ|c_j|·b^(2j+2)) on [0, b], a bound that rises with b.
    const double b2 = b * b;
    double acc = 1.0, p = 1.0;
    for (const double c : radial.c) {
      p *= b2;
      acc += std::abs(c) * p;
    }
    const double r = b * acc;
    const double r3 = r * r * r;
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) {
      const double e = lin[i] * r + cub[i] * r3;
      sum += e * e;
    }
    return sum < 1.0;
  }
};

inline RadTanBranch rad_tan_branch(const rad_tan::RadTanThinPrism& c) {
  auto norm = [](double x, double y) { return std::sqrt(x * x + y * y); };
  return {{{c.k0, c.k1, c.k2, c.k3, c.k4, c.k5}},
          {norm(6.0 * c.p0 + 2.0 * c.s0, 2.0 * c.p1), norm(2.0 * c.p1, 2.0 * c.p0 + 2.0 * c.s0),
           norm(2.0 * c.p1 + 2.0 * c.s2, 2.0 * c.p0), norm(2.0 * c.p0, 6.0 * c.p1 + 2.0 * c.s2)},
          {4.0 * std::abs(c.s1), 4.0 * std::abs(c.s1), 4.0 * std::abs(c.s3), 4.0 * std::abs(c.s3)}};
}

// True when (u, v) lies on the branch: the bound proves it, or the Jacobian determinant is positive at 256
// even steps of the segment from the axis (those within the bound's disc are proven and skipped). The
// radial part alone may fold earlier: the tangential terms can keep the map one-to-one past that fold.
template <class Jacobian, class Branch>
inline bool within(const Jacobian& jacobian, const Branch& branch, double u, double v) {
  constexpr int kSamples = 256;
  const double theta = std::sqrt(u * u + v * v);
  if (branch.surely_within(theta)) return true;
  if (!(theta <= std::numeric_limits<double>::max())) return false;
  // The first step the bound does not cover; the bound falls monotonically along the segment.
  int lo = 0, hi = kSamples;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    (branch.surely_within(theta * mid / kSamples) ? lo : hi) = mid;
  }
  for (int i = hi; i <= kSamples; ++i) {
    const double s = static_cast<double>(i) / kSamples;
    const std::array<double, 4> j = jacobian(s * u, s * v);
    if (!(j[0] * j[3] - j[1] * j[2] > 0.0)) return false;
  }
  return true;
}

}  // namespace orvane_core::camera::distortion::kernels::prism_branch
