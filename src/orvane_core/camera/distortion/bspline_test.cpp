/*
 * Checks the cubic B-spline radial correction from its building blocks up: basis values first,
 * then the correction and its slope, the precomputed span table, the inverse solve and the
 * monotonicity test. The expected numbers follow from two zero control values placed before the
 * given coefficients, so n coefficients make n − 1 equal spans and the curve leaves the axis with
 * zero value and slope. Past the domain the correction continues as a straight line, on whose
 * slope the recovery cases beyond the end depend.
 */
#include "orvane_core/camera/distortion/bspline.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "orvane_core/camera/distortion/kernels/orvane_fisheye.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::distortion {
namespace {

const std::vector<double> kSpline{0.01, -0.02, 0.05, 0.03, -0.01};
constexpr double kDomain = 1.5;

TEST(BsplineBasis, WorkedValuesAndPartitionOfUnity) {
  const auto a = bspline::basis_at(5, 1.5, 0.2);
  EXPECT_EQ(a.span, 0u);
  // With t = 0.2 / 0.375 = 0.5333 in the first span, the first value is (1 − t)³ = 0.101630 and
  // the last is t³ / 6 = 0.025284; the first derivative is −3(1 − t)² / 0.375 = −1.742222.
  const std::array<double, 4> va{0.101630, 0.585481, 0.287605, 0.025284};
  const std::array<double, 4> da{-1.742222, -0.817778, 2.180741, 0.379259};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(a.values[i], va[i], 1e-6);
    EXPECT_NEAR(a.derivatives[i], da[i], 1e-6);
  }
  const auto b = bspline::basis_at(5, 1.5, 0.7);
  EXPECT_EQ(b.span, 1u);
  const std::array<double, 4> vb{0.000593, 0.240840, 0.650074, 0.108494};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(b.values[i], vb[i], 1e-6);

  // At the end the last basis function alone is one; values always sum to one, derivatives to zero.
  const auto e = bspline::basis_at(5, 1.5, 1.5);
  EXPECT_EQ(e.span, 3u);
  EXPECT_NEAR(e.values[3], 1.0, 1e-15);
  // 0.37 and 0.375 lie just below and on the first inner knot, so the sums are tested on both
  // sides of a change of span.
  for (double x : {0.0, 0.1, 0.37, 0.375, 0.9, 1.2, 1.49}) {
    const auto s = bspline::basis_at(5, 1.5, x);
    EXPECT_NEAR(s.values[0] + s.values[1] + s.values[2] + s.values[3], 1.0, 1e-14) << x;
    EXPECT_NEAR(s.derivatives[0] + s.derivatives[1] + s.derivatives[2] + s.derivatives[3], 0.0, 1e-12) << x;
  }
}

// The basis throws on a negative domain, whereas delta answers a domain of 0 or infinity with
// zero.
TEST(BsplineBasis, NegativeDomainIsAContractBreak) {
  EXPECT_THROW(bspline::basis_at(4, -1.0, 0.5), orvane::ContractViolation);
}

TEST(BsplineDelta, WorkedValuesAndLinearContinuation) {
  EXPECT_EQ(bspline::delta(kSpline, kDomain, 0.0), 0.0);
  // In the first span only the coefficients 0.01 and −0.02 contribute: 0.01 · 0.089284 − 0.02 ·
  // 0.0031605 = 0.00082963.
  EXPECT_NEAR(bspline::delta(kSpline, kDomain, 0.1), 0.000829630, 1e-9);
  EXPECT_NEAR(bspline::delta(kSpline, kDomain, 1.0), 0.022345679, 1e-9);
  EXPECT_NEAR(bspline::delta(kSpline, kDomain, 1.5), -0.01, 1e-15);
  // The end slope comes from the last two coefficients, 3 · (−0.01 − 0.03) / 0.375 = −0.32, and
  // holds beyond the domain: at 1.8 the correction is −0.01 − 0.32 · 0.3 = −0.106.
  EXPECT_NEAR(bspline::delta_and_deriv(kSpline, kDomain, 1.5).deriv, -0.32, 1e-12);
  EXPECT_NEAR(bspline::delta(kSpline, kDomain, 1.8), -0.106, 1e-12);
  EXPECT_NEAR(bspline::delta_and_deriv(kSpline, kDomain, 3.0).deriv, -0.32, 1e-12);
  EXPECT_EQ(bspline::delta(kSpline, kDomain, -0.5), 0.0);
  // Unusable spline or domain: no correction.
  EXPECT_EQ(bspline::delta(std::vector<double>{0.3}, kDomain, 0.5), 0.0);
  EXPECT_EQ(bspline::delta(kSpline, 0.0, 0.5), 0.0);
  EXPECT_EQ(bspline::delta_and_deriv(kSpline, std::numeric_limits<double>::infinity(), 0.5).deriv, 0.0);
}

TEST(BsplineDelta, DerivativeMatchesDifferencesAndTwoCoefficientsAreOneCubic) {
  // 0.374 and 0.376 check the slope on either side of the knot at 0.375; the step of 1e-6 keeps
  // each difference inside one span.
  for (double x : {0.05, 0.3, 0.374, 0.376, 0.8, 1.1, 1.45}) {
    const double h = 1e-6;
    const double numeric =
        (bspline::delta(kSpline, kDomain, x + h) - bspline::delta(kSpline, kDomain, x - h)) / (2 * h);
    EXPECT_NEAR(bspline::delta_and_deriv(kSpline, kDomain, x).deriv, numeric, 1e-7) << x;
  }
  const std::vector<double> two{0.2, -0.1};
  for (double x : {0.0, 0.4, 1.0, 1.5}) {
    const double s = x / kDomain;
    // One span is a cubic Bézier with control values 0, 0, 0.2 and −0.1, so only the last two
    // Bernstein terms remain.
    EXPECT_NEAR(bspline::delta(two, kDomain, x), 0.2 * 3 * s * s * (1 - s) + -0.1 * s * s * s, 1e-15);
  }
}

// A table of the spans gives the bits of the direct evaluation: inside every span, on the knots, at and
// beyond the domain, below 0 and at NaN; an unusable spline (one coefficient, no domain) gives zero.
TEST(BsplineSpanTable, GivesTheDirectEvaluationsBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> two{0.02, -0.01}, one{0.3};
  struct Case {
    std::vector<double> coefficients;
    double domain;
  };
  for (const Case& c : {Case{kSpline, kDomain}, Case{two, 0.7}, Case{one, 1.0}, Case{kSpline, 0.0}}) {
    bspline::SpanTable table;
    bspline::fill_span_table(c.coefficients, c.domain, table);
    // The added 0.1 keeps the last point beyond the end even for a domain of 0, where scaling
    // alone would give 0.
    std::vector<double> xs{-0.2, 0.0, nan, c.domain, 1.3 * c.domain + 0.1};
    for (int k = 1; k < 40; ++k) xs.push_back(c.domain * k / 39.0);
    for (double x : xs) {
      const double want = bspline::delta(c.coefficients, c.domain, x);
      const auto both = bspline::delta_and_deriv(c.coefficients, c.domain, x);
      const double got = bspline::table_delta(table, x);
      const auto got_both = bspline::table_delta_and_deriv(table, x);
      // Comparing bytes tells −0 from +0 and lets a NaN match the same NaN, neither of which ==
      // does.
      EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << x;
      EXPECT_EQ(std::memcmp(&both.delta, &got_both.delta, sizeof want), 0) << x;
      EXPECT_EQ(std::memcmp(&both.deriv, &got_both.deriv, sizeof want), 0) << x;
    }
  }
}

TEST(BsplineRecover, InvertsTheCurveInsideAndBeyondTheDomain) {
  using kernels::orvane_fisheye::recover_radial_bspline;
  const auto inside = recover_radial_bspline(kSpline, 1.0, kDomain);
  EXPECT_TRUE(inside.ok);
  EXPECT_NEAR(inside.x, 0.979954, 1e-6);
  EXPECT_NEAR(inside.x + bspline::delta(kSpline, kDomain, inside.x), 1.0, 1e-10);
  // Beyond the domain the equation x + delta(x) = 2 is linear: x − 0.01 − 0.32(x − 1.5) = 2 gives
  // 0.68x = 1.53, so x = 2.25.
  const auto beyond = recover_radial_bspline(kSpline, 2.0, kDomain);
  EXPECT_TRUE(beyond.ok);
  EXPECT_NEAR(beyond.x, 2.25, 1e-12);
  const auto negative = recover_radial_bspline(kSpline, -0.1, kDomain);
  EXPECT_TRUE(negative.ok);
  EXPECT_EQ(negative.x, 0.0);
  // End value g ≤ 0: nothing is reachable.
  const auto none = recover_radial_bspline(std::vector<double>{0.0, -2.0}, 0.5, kDomain);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.x, 0.0);
  // Above the end value with a falling end: not ok, at the domain's end.
  const auto falling = recover_radial_bspline(std::vector<double>{0.0, -1.2}, 0.5, kDomain);
  // The end value is 1.5 − 1.2 = 0.3 and the end slope 1 + 3 · (−1.2) / 1.5 = −1.4, so the line
  // beyond falls away from the target 0.5.
  EXPECT_FALSE(falling.ok);
  EXPECT_EQ(falling.x, kDomain);
}

TEST(BsplineMonotone, EndSlopePolygonAndDenseCheck) {
  EXPECT_TRUE(bspline::bspline_is_monotone(std::vector<double>{-0.2, 0.1}, 1.5, 1.5));
  EXPECT_FALSE(bspline::bspline_is_monotone(std::vector<double>{0, 0, -0.5, -1.4}, 1.5, 1.5));
  // Four coefficients make spans of 0.5, so the end slope is 1 + 3 · (−1.4 + 0.5) / 0.5 = −4.4.
  EXPECT_NEAR(1 + bspline::delta_and_deriv(std::vector<double>{0, 0, -0.5, -1.4}, 1.5, 1.5).deriv, -4.4,
              1e-12);
  // Fails the control polygon (1 + d2 = −0.04) but is increasing at every sample.
  EXPECT_TRUE(bspline::bspline_is_monotone(std::vector<double>{-0.26, -0.26, -0.2, -0.1, 0}, 1.5, 1.5));
  EXPECT_TRUE(bspline::bspline_is_monotone(std::vector<double>{}, 1.5, 1.5));
  // A dip in the middle with a healthy end slope is found by the dense check.
  EXPECT_FALSE(bspline::bspline_is_monotone(std::vector<double>{0.0, -1.0, -1.0, 0.0, 0.0}, 1.5, 1.5));
}

}  // namespace
}  // namespace orvane_core::camera::distortion
