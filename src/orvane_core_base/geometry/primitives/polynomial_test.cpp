/*
 * Checks the closed-form solvers against polynomials with known roots, including their order,
 * repeated roots, fallbacks to a lower degree and coefficients that are not finite or overflow.
 * Table cases compare position by position; the test that builds cubics from known roots sorts
 * both sides first.
 */
#include "orvane_core_base/geometry/primitives/polynomial.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace orvane_core_base::geometry {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> to_vector(const PolynomialRoots& r) { return {r.begin(), r.end()}; }

void expect_roots(const PolynomialRoots& got, const std::vector<double>& want, double tol) {
  // A wrong count ends this helper before the loop can read past the roots found.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "root " << i;
}

struct QuadCase {
  double a, b, c;
  std::vector<double> roots;
};

TEST(SolveQuadratic, Cases) {
  const std::vector<QuadCase> cases = {
      {1, -3, 2, {2, 1}}, {1, 3, 2, {-2, -1}}, {2, -4, 2, {1, 1}}, {0, 2, -4, {2}},
      {0, 0, 1, {}},      {1, 0, 1, {}},       {1, 0, 0, {0, 0}},  {1, -1e8, 1, {1e8, 1e-8}},
  };
  for (const QuadCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " " << c.b << " " << c.c);
    // The tolerance is 1e-7, sized for the root 1e8 and too wide to judge 1e-8, which therefore
    // gets its own check below.
    expect_roots(solve_quadratic(c.a, c.b, c.c), c.roots, 1e-15 * 1e8);
  }
  // The stable form keeps the small root accurate.
  EXPECT_NEAR(solve_quadratic(1, -1e8, 1)[1], 1e-8, 1e-22);
  // x² = 0 lists 0 and −0.
  const PolynomialRoots z = solve_quadratic(1, 0, 0);
  // Here q is zero, so the fallback formula runs: (−0 + 0) / 2 gives 0 and (−0 − 0) / 2 gives −0.
  EXPECT_FALSE(std::signbit(z[0]));
  EXPECT_TRUE(std::signbit(z[1]));
}

TEST(SolveQuadratic, NonFiniteGivesNoRootAndOverflowIsDropped) {
  for (const auto& c : std::vector<std::array<double, 3>>{
           {kNan, 1, 1}, {1, kNan, 1}, {1, 1, kInf}, {kInf, 0, 0}, {0, kNan, 1}}) {
    EXPECT_TRUE(solve_quadratic(c[0], c[1], c[2]).empty());
  }
  // b² overflows: whatever comes back must be finite.
  for (double r : solve_quadratic(1, 1e200, 1)) EXPECT_TRUE(std::isfinite(r));
  // |a| equals the linear cutoff without being below it, so the quadratic path runs: q = −1 gives
  // the finite roots −1e300 and −1.
  for (double r : solve_quadratic(1e-300, 1, 1)) EXPECT_TRUE(std::isfinite(r));
}

struct CubicCase {
  const char* name;
  double a, b, c, d;
  std::vector<double> roots;  // in the solver's order
};

TEST(SolveCubic, Cases) {
  // For the first case p = −1, q = 0 and the shift is −2, so the angle φ is 90°; the cosines of
  // 30°, 150° and 270° give 3, 1 and 2 in that order. For (x−1)²(x+2), p = −3 and q = 2 make the
  // discriminant vanish, and 3q/p = −2 is the root listed.
  const std::vector<CubicCase> cases = {
      {"(x-1)(x-2)(x-3)", 1, -6, 11, -6, {3, 1, 2}},
      {"x^3 - 1", 1, 0, 0, -1, {1}},
      {"(x-1)^2 (x+2): only the simple root", 1, 0, -3, 2, {-2}},
      {"(x+1)^2 (x-2)", 1, 0, -3, -2, {2}},
      {"2 (x-2)^2 (x-5)", 2, -18, 48, -40, {5}},
      {"x^3", 1, 0, 0, 0, {0}},
      {"(x-2)^3", 1, -6, 12, -8, {2}},
      {"tiny leading coefficient: the quadratic", 1e-14, 1, -3, 2, {2, 1}},
      {"x^3 + x (one real root)", 1, 0, 1, 0, {0}},
  };
  for (const CubicCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_roots(solve_cubic(c.a, c.b, c.c, c.d), c.roots, 1e-12);
  }
}

TEST(SolveCubic, ThreeKnownRootsAreFound) {
  const std::vector<std::array<double, 3>> roots = {
      {-1, 0.5, 4}, {-10, -9.5, 3}, {0.001, 0.002, 0.003}, {-7, 0, 7}, {100, -50, 1}, {2, 2.001, -1}};
  for (const auto& r : roots) {
    // Scaling all the coefficients leaves the roots alone, so this exercises the division by a,
    // including a negative one.
    for (double scale : {1.0, -3.0}) {
      // Coefficients of the monic cubic from its roots: minus their sum, the sum of pair products,
      // and minus their product.
      const double b = -(r[0] + r[1] + r[2]);
      const double c = r[0] * r[1] + r[0] * r[2] + r[1] * r[2];
      const double d = -r[0] * r[1] * r[2];
      std::vector<double> got = to_vector(solve_cubic(scale, scale * b, scale * c, scale * d));
      ASSERT_EQ(got.size(), 3u) << r[0] << " " << r[1] << " " << r[2];
      std::sort(got.begin(), got.end());
      std::array<double, 3> want = r;
      std::sort(want.begin(), want.end());
      // Relative for large roots and absolute near zero; close pairs such as 2 and 2.001 magnify
      // rounding in the coefficients.
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-6 * (1 + std::abs(want[k])));
    }
  }
}

TEST(SolveCubic, OneRealRootIsAccurate) {
  // (x − r)(x² + x + 1) has the single real root r.
  for (double r : {-5.0, 0.25, 3.0, 40.0}) {
    // Expanding the product gives x³ + (1 − r)x² + (1 − r)x − r; the quadratic factor has
    // discriminant −3 and adds no real root.
    const PolynomialRoots got = solve_cubic(1, 1 - r, 1 - r, -r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NEAR(got[0], r, 1e-12 * (1 + std::abs(r)));
  }
}

TEST(SolveCubic, NonFiniteGivesNoRoot) {
  for (const auto& c : std::vector<std::array<double, 4>>{
           {kNan, 1, 1, 1}, {1, kInf, 1, 1}, {1, 1, -kInf, 1}, {1, 1, 1, kNan}, {0, kNan, 0, 0}}) {
    EXPECT_TRUE(solve_cubic(c[0], c[1], c[2], c[3]).empty());
  }
  // Finite coefficients that overflow inside the formula give no non-finite roots.
  for (double r : solve_cubic(1e-13, 1e200, 1, 1)) EXPECT_TRUE(std::isfinite(r));
  // p overflows to −∞ and q to +∞, so h is NaN and fails every comparison; the trigonometric
  // branch then yields only NaN, which is dropped.
  for (double r : solve_cubic(1, 1e300, -1e300, 1e300)) EXPECT_TRUE(std::isfinite(r));
}

}  // namespace
}  // namespace orvane_core_base::geometry
