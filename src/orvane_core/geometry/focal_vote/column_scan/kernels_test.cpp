/*
 * Checks the fitting kernels and the residual kernels against known geometry and against each
 * other. Where AVX2 is present, the vector forms must match the scalar ones bit for bit, apart
 * from NaN, which must appear in the same places. Inputs are chosen to hit block tails, gaps in
 * index lists, non-finite rays and the exact crossing points of thresholds. The sampler is
 * replayed by hand to pin how far it moves the random state.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/geometry/focal_vote/column_scan/kernels.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/residuals.hpp"
#include "orvane_core/geometry/test_scene.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/simd.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::geometry::focal_vote::column_scan {

namespace simd = orvane_core_base::numeric::simd;
namespace {

namespace res = residuals;
using test::Stream;

Mat3 to_mat(const orvane_core_base::geometry::RotQuaternion& q) { return q.to_rotation_matrix(); }

TEST(AcosPolynomial, MatchesTheLibraryAndItsFixedPoints) {
  // The input 0.5 still belongs to the small branch, which starts its other branch strictly above
  // 0.5.
  EXPECT_EQ(res::acos_poly(0.5), 1.0471975511965979);
  EXPECT_EQ(res::acos_poly(-1.0), std::numbers::pi);
  EXPECT_EQ(res::acos_poly(1.0), 0.0);
  std::vector<double> xs;
  for (int i = -10000; i <= 10000; ++i) xs.push_back(i / 10000.0);
  for (double x : xs) EXPECT_NEAR(res::acos_poly(x), std::acos(x), 5e-16) << x;
  // Skipping only here lets the scalar checks above run on any machine.
  if (!simd::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  std::vector<double> v = xs;
  // 20001 values are 5000 blocks of four and one left over, so the scalar tail is exercised too.
  res::acos_slice_avx2(v);
  for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(v[i], res::acos_poly(xs[i])) << xs[i];
}

// Cosines on both sides of where the arc cosine crosses each threshold, at the band's edges and at the ends:
// the band answers as the arc cosine does, whatever the threshold.
TEST(CosineBand, AnswersAsTheArcCosineDoesAtEveryBoundary) {
  // Covers both sides of the range in which the band is used, 1e-6 to π/2, with the two limits
  // themselves, and a threshold that is not a number.
  std::vector<double> thresholds{0.0, 1e-7, 1e-6, 2e-6, 1e-4, 3.75e-3, 0.02, 0.5, 1.2, 1.5707963267948966, 2.0,
                                 std::numeric_limits<double>::quiet_NaN()};
  for (double t = 1e-6; t < 1.6; t *= 1.37) thresholds.push_back(t);
  std::vector<double> ts, cs;
  // Adds the 2·ulps + 1 neighbouring doubles centred on c, each with the same threshold. Stepping
  // aims at ±2 so that it can pass ±1, and the clamp then brings the value back to a valid cosine.
  const auto around = [&](double t, double c, int ulps) {
    for (int k = -ulps; k <= ulps; ++k) {
      double x = c;
      for (int j = 0; j < std::abs(k); ++j) x = std::nextafter(x, k < 0 ? -2.0 : 2.0);
      ts.push_back(t);
      cs.push_back(std::clamp(x, -1.0, 1.0));
    }
  };
  for (double t : thresholds) {
    const double c = std::cos(t);
    around(t, c, 8);
    // The offset of 1e-9 is the half width of the band, so these samples straddle its edges.
    around(t, c + 1e-9, 4);
    around(t, c - 1e-9, 4);
    // Where the arc cosine itself crosses the threshold, walked to from cos t.
    double x = std::clamp(c, -1.0, 1.0);
    // A smaller cosine means a larger angle: while the angle is under t the walk goes down,
    // otherwise up, until the comparison flips. It also ends at ±1 or after 100000 steps.
    const bool under = t > res::acos_poly(x);
    for (int step = 0; step < 100000 && (t > res::acos_poly(x)) == under && std::abs(x) < 1.0; ++step)
      x = std::nextafter(x, under ? -2.0 : 2.0);
    around(t, x, 4);
    for (double end : {-1.0, 0.0, 1.0, std::numeric_limits<double>::quiet_NaN()}) {
      ts.push_back(t);
      cs.push_back(end);
    }
  }
  // One threshold per sample: entry i of the band is meant for cosine i only.
  const res::CosineBand band(ts);
  std::vector<std::uint8_t> expected(ts.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    // A NaN in the threshold or in the cosine makes the comparison false, so the expected answer
    // is 0.
    expected[i] = ts[i] > res::acos_poly(cs[i]) ? 1 : 0;
    count += expected[i];
    EXPECT_EQ(band.under(i, cs[i]), expected[i] == 1) << "t " << ts[i] << " c " << cs[i];
  }
  EXPECT_EQ(band.count(cs), count);
  EXPECT_EQ(band.collect(cs), expected);
  // Both answers must occur, or a band that says the same to everything could pass.
  EXPECT_GT(count, 0u);
  EXPECT_LT(count, ts.size());
}

struct RayPairs {
  std::vector<Vec3> a, b;
};

// Needs n of at least 2, because pair 1 is the one that receives the NaN.
RayPairs random_pairs(std::size_t n, std::uint64_t seed) {
  Stream s(seed);
  RayPairs p;
  for (std::size_t i = 0; i < n; ++i) {
    p.a.push_back(s.unit());
    p.b.push_back(s.unit());
  }
  p.a[1][0] = NAN;  // NaN stays NaN on both paths
  return p;
}

TEST(EpipolarResiduals, VectorAndScalarFormsAreBitIdentical) {
  if (!simd::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  // The sizes give lists shorter than a block, exactly one block, and blocks with a tail: 13 is
  // three blocks and one pair. 0 and 1 are raised to 2 by the call below.
  for (std::size_t n : {0u, 1u, 3u, 4u, 13u, 100u}) {
    const RayPairs p = random_pairs(std::max<std::size_t>(n, 2), n + 7);
    const Mat3 e{{{0.1, -0.7, 0.2}, {0.65, 0.05, -0.3}, {-0.2, 0.25, 0.01}}};
    for (bool side : {true, false}) {
      std::vector<double> x(p.a.size()), y(p.a.size());
      res::epipolar_residuals_scalar(e, p.a, p.b, side, x);
      res::epipolar_residuals_avx2(e, p.a, p.b, side, y);
      for (std::size_t i = 0; i < x.size(); ++i) {
        // NaN is unequal to itself, so it needs its own check.
        if (std::isnan(x[i])) {
          EXPECT_TRUE(std::isnan(y[i]));
        } else {
          EXPECT_EQ(x[i], y[i]) << n << " " << i;
        }
      }
    }
  }
}

TEST(EpipolarResiduals, PlaneCasesAndTheZeroMatrix) {
  // E = [t]× for t along x: pairs in the plane through the baseline give 0.
  const Mat3 e{{{0, 0, 0}, {0, 0, -1}, {0, 1, 0}}};
  // E·a is (0, 1, 0) for both pairs, so the residual is |b[1]|: 0 for the first and 1 for the
  // second.
  const std::vector<Vec3> a{{0, 0, -1}, {0, 0, -1}};
  const std::vector<Vec3> b{{0.6, 0, -0.8}, {0, 1, 0}};
  std::vector<double> out(2);
  res::epipolar_residuals_scalar(e, a, b, true, out);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 1.0);  // perpendicular to the plane
  const Mat3 zero{};
  // The zero matrix gives a normal of length 0; the floor under the length turns 0 / 0 into 0 /
  // 1e-15 = 0.
  res::epipolar_residuals(zero, a, b, false, out);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 0.0);
}

TEST(EpipolarResiduals, BothSidesCountFlagsWhatTheResidualsComparedOneByOneWould) {
  const Mat3 e{{{0.1, -0.7, 0.2}, {0.65, 0.05, -0.3}, {-0.2, 0.25, 0.01}}};
  const double inf = std::numeric_limits<double>::infinity();
  for (std::size_t n : {2u, 3u, 4u, 5u, 13u, 100u}) {
    RayPairs p = random_pairs(n, n + 11);  // pair 1 is not a number on both sides
    p.a[0] = {inf, 0.0, 0.0};              // one side not a number, the other 1
    const double bound = 0.3;
    std::vector<double> two(n), one(n);
    res::epipolar_residuals(e, p.a, p.b, true, two);
    res::epipolar_residuals(e, p.a, p.b, false, one);
    std::vector<std::uint8_t> want(n);
    std::size_t inliers = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // The larger side, or the other where one is not a number.
      const double r = std::isnan(two[i]) ? one[i] : std::isnan(one[i]) ? two[i] : std::max(two[i], one[i]);
      want[i] = r < bound ? 1 : 0;
      inliers += want[i];
    }
    // The exact number of failures is the tightest budget that must still succeed; one less must
    // give up.
    const std::size_t outliers = n - inliers;
    // Filled with 7, a value the count does not write, so that an entry left untouched would show.
    std::vector<std::uint8_t> mask(n, 7);
    const std::optional<std::size_t> count = res::count_both_sides_below(e, p.a, p.b, bound, outliers, mask);
    ASSERT_TRUE(count) << n;
    EXPECT_EQ(*count, inliers) << n;
    EXPECT_EQ(mask, want) << n;
    // One failure too many gives up.
    if (outliers > 0) {
      EXPECT_FALSE(res::count_both_sides_below(e, p.a, p.b, bound, outliers - 1, mask)) << n;
    }
  }
  // No pairs at all count as 0 inliers, not as giving up, even with a budget of 0.
  std::vector<std::uint8_t> none;
  EXPECT_EQ(res::count_both_sides_below(e, {}, {}, 0.3, 0, none), std::optional<std::size_t>(0));
}

TEST(RotationResiduals, ContiguousGappedAndScalarPathsAgree) {
  const RayPairs p = random_pairs(40, 3);
  const Mat3 r = to_mat(Stream(5).rotation(1.0));
  std::vector<std::size_t> run(13), gapped(13);
  for (std::size_t i = 0; i < 13; ++i) {
    run[i] = 5 + i;
    gapped[i] = 5 + i + (i >= 6 ? 1 : 0);
  }
  // Same ends as a run but a hole inside: must not be read as one.
  std::vector<std::size_t> holed = run;
  // The list still starts at 5 and ends at 17, but position 6 now names pair 30 instead of 11.
  holed[6] = 30;
  std::vector<double> a(13), b(13), c(13);
  res::rotation_residuals(r, p.a, p.b, run, a);
  res::rotation_residuals(r, p.a, p.b, holed, b);
  for (std::size_t i = 0; i < 13; ++i) {
    // A list of one is too short for a block of four, so this compares the block arithmetic with
    // the one-pair arithmetic.
    std::vector<std::size_t> one{run[i]};
    std::vector<double> o(1);
    res::rotation_residuals(r, p.a, p.b, one, o);
    EXPECT_EQ(a[i], o[0]);
    if (i != 6) {
      EXPECT_EQ(b[i], a[i]);
    }
  }
  std::vector<std::size_t> only30{30};
  std::vector<double> o30(1);
  res::rotation_residuals(r, p.a, p.b, only30, o30);
  // Position 6 must hold the angle of pair 30; reading the list as a run would have given that of
  // pair 11.
  EXPECT_EQ(b[6], o30[0]);
  res::rotation_residuals(r, p.a, p.b, gapped, c);
  const Mat3 id{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const std::vector<Vec3> z{{0, 0, -1}}, back{{0, 0, 1}};
  const std::vector<std::size_t> zero_index{0};
  std::vector<double> angle(1);
  res::rotation_residuals(id, z, z, zero_index, angle);
  EXPECT_EQ(angle[0], 0.0);
  res::rotation_residuals(id, z, back, zero_index, angle);
  EXPECT_EQ(angle[0], std::numbers::pi);
  // Index 3 in a list of one ray cannot form a run, so the call reaches the index check and
  // throws.
  const std::vector<std::size_t> past{3};
  EXPECT_THROW(res::rotation_residuals(id, z, z, past, angle), orvane::ContractViolation);
}

TEST(Kabsch, RecoversRotationsAndNeverReflects) {
  Stream s(11);
  const auto q = s.rotation(3.0);
  const Mat3 r = q.to_rotation_matrix();
  std::vector<Vec3> a, b, mirrored;
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < 20; ++i) {
    a.push_back(s.unit());
    b.push_back(q.rotate_vector(a.back()));
    // Negating x turns the exact rotation into a reflection, which an orthogonal fit without the
    // sign correction would return with determinant -1.
    mirrored.push_back({-b.back()[0], b.back()[1], b.back()[2]});
    all.push_back(i);
  }
  const auto got = kabsch(a, b, all);
  ASSERT_TRUE(got);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR((*got)[i][j], r[i][j], 1e-12);
  const auto proper = kabsch(a, mirrored, all);
  ASSERT_TRUE(proper);
  EXPECT_NEAR(orvane_core_base::geometry::determinant(*proper), 1.0, 1e-12);
  std::vector<Vec3> bad = a;
  bad[0][1] = INFINITY;
  EXPECT_FALSE(kabsch(bad, b, all));
  EXPECT_FALSE(kabsch(a, b, std::vector<std::size_t>{}));
}

TEST(NullFromRows, FindsTheEssentialMatrixAndRefusesEmptyRows) {
  Stream s(2);
  const auto q = s.rotation(0.5);
  const Vec3 t = test::unit({1.0, 0.2, -0.1});
  std::vector<Vec3> a, b;
  for (int i = 0; i < 12; ++i) {
    const Vec3 x{s.uniform(-2, 2), s.uniform(-2, 2), s.uniform(-8, -4)};
    a.push_back(test::unit(x));
    b.push_back(test::unit(test::add(q.rotate_vector(x), t)));
  }
  const auto rows = epipolar_rows(a, b);
  // Eight rows fix the nine entries up to scale. The residuals below run over all 12 pairs, so the
  // last four test the matrix on pairs it was not fitted to.
  std::vector<std::size_t> first8{0, 1, 2, 3, 4, 5, 6, 7};
  const auto e = null_from_rows(rows, first8);
  ASSERT_TRUE(e);
  std::vector<double> out(a.size());
  residuals::epipolar_residuals_scalar(*e, a, b, true, out);
  for (double v : out) EXPECT_LT(v, 1e-9);
  std::vector<std::uint8_t> mask(12, 1);
  const auto e2 = null_from_rows(rows, mask);
  ASSERT_TRUE(e2);
  // The element type of the vector picks the overload: size_t for an index list, uint8_t for a
  // mask.
  EXPECT_FALSE(null_from_rows(rows, std::vector<std::size_t>{}));
  std::vector<Row9> zero(3, Row9{});
  EXPECT_FALSE(null_from_rows(zero, std::vector<std::uint8_t>(3, 1)));
}

TEST(DrawSamples, DistinctWithinASampleAndOneStream) {
  std::uint64_t a = 42, b = 42;
  // With n = k = 5 each sample has to be a permutation of 0 to 4, which makes repeated draws, and
  // so redraws, very likely.
  const auto s1 = draw_samples(a, 5, 5, 3);
  const auto s2 = draw_samples(b, 5, 5, 3);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(a, b);
  for (int k = 0; k < 3; ++k) {
    std::vector<std::size_t> one(s1.begin() + 5 * k, s1.begin() + 5 * k + 5);
    std::sort(one.begin(), one.end());
    EXPECT_EQ(one, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  }
  // The state has advanced by every draw, rejected ones included.
  std::uint64_t c = 42;
  std::size_t draws = 0;
  for (int k = 0; k < 3; ++k) {
    std::vector<std::size_t> seen;
    while (seen.size() < 5) {
      ++draws;
      const auto v = orvane_core_base::numeric::splitmix64_next(c) % 5;
      if (std::find(seen.begin(), seen.end(), v) == seen.end()) seen.push_back(v);
    }
  }
  // Equal states mean that the sampler used exactly as many draws as this replay, redraws
  // included.
  EXPECT_EQ(c, a);
  EXPECT_GE(draws, 15u);
  std::uint64_t d = 1;
  // A sample size of 0 returns before the population check, so n = 0 is accepted and the state
  // stays at 1.
  EXPECT_TRUE(draw_samples(d, 0, 0, 10).empty());
  EXPECT_EQ(d, 1u);
  EXPECT_THROW(draw_samples(d, 3, 4, 1), orvane::ContractViolation);
  EXPECT_THROW(draw_samples(d, 0, 1, 1), orvane::ContractViolation);
}

}  // namespace
}  // namespace orvane_core::geometry::focal_vote::column_scan
