#include "orvane_core/geometry/homography_estimation/homography_estimation.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/geometry/test_scene.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::geometry::homography_estimation {

namespace simd = orvane_core_base::numeric::simd;
namespace {

using test::Stream;

const Mat3 kTruth{{{1.1, 0.05, 12.0}, {-0.03, 0.95, -7.0}, {2e-4, -1e-4, 1.0}}};

Point2 map_point(const Mat3& h, const Point2& p) {
  const double w = h[2][0] * p[0] + h[2][1] * p[1] + h[2][2];
  return {(h[0][0] * p[0] + h[0][1] * p[1] + h[0][2]) / w, (h[1][0] * p[0] + h[1][1] * p[1] + h[1][2]) / w};
}

Mat3 unit(Mat3 h) {
  double n = 0;
  for (const auto& r : h)
    for (double v : r) n += v * v;
  n = std::sqrt(n);
  for (auto& r : h)
    for (double& v : r) v /= n;
  return h;
}

TEST(EstimateHomography, ExactPairsThroughOutliersGiveTheMatrixUpToSign) {
  Stream s(8);
  std::vector<Point2> a, b;
  for (int i = 0; i < 130; ++i) {
    const Point2 p{s.uniform(0, 1000), s.uniform(0, 800)};
    a.push_back(p);
    b.push_back(i < 30 ? Point2{s.uniform(0, 1000), s.uniform(0, 800)} : map_point(kTruth, p));
  }
  const auto est = estimate_homography(a, b, {});
  ASSERT_TRUE(est);
  const Mat3 want = unit(kTruth);
  const double sign = est->h_matrix[2][2] * want[2][2] < 0 ? -1.0 : 1.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(sign * est->h_matrix[i][j], want[i][j], 1e-9);
  for (int i = 30; i < 130; ++i) EXPECT_TRUE(est->inliers[i]);
}

TEST(EstimateHomography, FourPairsStopAtOnceAndLimitsHold) {
  const std::vector<Point2> a{{0, 0}, {100, 0}, {100, 100}, {0, 100}};
  std::vector<Point2> b;
  for (const auto& p : a) b.push_back(map_point(kTruth, p));
  const auto est = estimate_homography(a, b, {});
  ASSERT_TRUE(est);
  EXPECT_EQ(est->iterations, 1u);
  RansacOptions o;
  o.max_iterations = 0;
  EXPECT_FALSE(estimate_homography(a, b, o));
  o = {};
  o.min_inliers = 5;
  EXPECT_FALSE(estimate_homography(a, b, o));
  EXPECT_FALSE(estimate_homography(std::span(a).first(3), std::span(b).first(3), {}));
}

TEST(ScoreH, FourWideEqualsScalarIncludingEdgeCases) {
  Stream s(1);
  std::vector<Point2> a, b;
  for (int i = 0; i < 23; ++i) {
    a.push_back({s.uniform(-500, 500), s.uniform(-500, 500)});
    b.push_back(map_point(kTruth, a.back()));
    b.back()[0] += s.uniform(-3, 3);
  }
  a[5] = {NAN, 1};
  // A point sent to the line at infinity.
  a[7] = {-(kTruth[2][2]) / kTruth[2][0], 0.0};
  std::vector<std::uint8_t> m1(23), m2(23);
  const std::size_t c1 = score_h_scalar(kTruth, a, b, 4.0, m1);
  EXPECT_EQ(m1[5], 0);
  EXPECT_EQ(m1[7], 0);
  if (!simd::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  const std::size_t c2 = score_h_avx2(kTruth, a, b, 4.0, m2);
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(m1, m2);
  // An error exactly at the bound is an inlier.
  const Mat3 id{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  std::vector<std::uint8_t> m3(1);
  EXPECT_EQ(score_h_scalar(id, std::vector<Point2>{{0, 0}}, std::vector<Point2>{{1, 0}}, 2.0, m3), 1u);
  EXPECT_EQ(score_h(Mat3{}, a, b, 4.0, m2), 0u);
}

// Whether one pair is an inlier of h under `bound` by the scalar definition.
bool scalar_inlier(const Mat3& h, const Point2& x, const Point2& y, double bound) {
  std::uint8_t m = 0;
  return score_h_scalar(h, std::vector<Point2>{x}, std::vector<Point2>{y}, bound, std::span(&m, 1)) == 1;
}

// Pairs whose transfer error sits on the bound to the last bit: along each direction the offset length
// where the scalar scorer flips is found by bisection, and the pairs at both sides of the flip and at
// relative distances 1e-15 … 1e-3 from it are kept, with pairs far inside and far outside.
void pairs_at_the_bound(const Mat3& h, double bound, Stream& s, double lo, double hi, std::vector<Point2>& a,
                        std::vector<Point2>& b) {
  for (int k = 0; k < 24; ++k) {
    const Point2 x{s.uniform(lo, hi), s.uniform(lo, hi)};
    const Point2 p = map_point(h, x);
    const double angle = s.uniform(0, 6.283185307179586);
    const Point2 d{std::cos(angle), std::sin(angle)};
    auto at = [&](double t) { return Point2{p[0] + t * d[0], p[1] + t * d[1]}; };
    double in = 0.0, out = 4.0 * std::sqrt(bound) + 1.0;
    if (!scalar_inlier(h, x, at(in), bound) || scalar_inlier(h, x, at(out), bound)) continue;
    for (int step = 0; step < 200 && std::nextafter(in, out) < out; ++step) {
      const double mid = 0.5 * (in + out);
      if (mid <= in || mid >= out) break;
      (scalar_inlier(h, x, at(mid), bound) ? in : out) = mid;
    }
    for (const double t : {in, out, std::nextafter(in, 0.0), std::nextafter(out, 10.0 * out)}) {
      a.push_back(x);
      b.push_back(at(t));
    }
    for (const double r : {1e-15, 1e-12, 1e-9, 1e-6, 1e-3}) {
      for (const double t : {in * (1 - r), in * (1 + r)}) {
        a.push_back(x);
        b.push_back(at(t));
      }
    }
    a.push_back(x);
    b.push_back(at(0.1 * in));
    a.push_back(x);
    b.push_back(at(30.0 * out));
  }
}

TEST(ScoreH, FourWideDecidesPairsOnTheBoundAsTheScalarScorer) {
  if (!simd::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  struct Case {
    double bound, lo, hi, perturb;
  };
  // Pixel scenes at several bounds, a scene far from the origin, a strongly perspective H, and bounds of
  // 1e232 and 1e-130 (where the early decisions are off; both with the identity, perturb < 0).
  const Case cases[] = {{4.0, 0, 1000, 1e-3},    {9.0, -500, 500, 1e-2},  {0.25, 0, 4000, 1e-3},
                        {1e-6, 0, 100, 1e-4},    {2.5e7, 0, 1000, 0.3},   {4.0, 1e6, 1e6 + 1000, 1e-5},
                        {1e232, 1e129, 1e130, -1}, {1e-130, 0, 1e-60, -1}, {4.0, 0, 1000, 1.0}};
  Stream s(41);
  for (const Case& c : cases) {
    Mat3 h = c.perturb < 0 ? Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}} : kTruth;
    for (auto& row : h)
      for (double& v : row) v += v * s.uniform(-std::fabs(c.perturb), std::fabs(c.perturb));
    std::vector<Point2> a, b;
    pairs_at_the_bound(h, c.bound, s, c.lo, c.hi, a, b);
    // Points that are not numbers, at infinity, and mapped onto (or just off) the line at infinity.
    a.push_back({NAN, 1.0});
    b.push_back({1.0, 1.0});
    a.push_back({1.0, 1.0});
    b.push_back({INFINITY, 1.0});
    const double x0 = -(h[2][2] + h[2][1] * 5.0) / h[2][0];
    for (const double e : {0.0, 1e-13, 1e-11}) {
      a.push_back({x0 + e, 5.0});
      b.push_back({1.0, 2.0});
    }
    SCOPED_TRACE(testing::Message() << "bound " << c.bound << ", coordinates " << c.lo << " to " << c.hi);
    std::size_t inliers = 0;
    for (std::size_t size : {a.size(), a.size() - 1, a.size() - 2, a.size() - 3, std::size_t{7}, std::size_t{0}}) {
      std::vector<std::uint8_t> m1(size, 7), m2(size, 7);
      const auto pa = std::span(a).first(size), pb = std::span(b).first(size);
      const std::size_t c1 = score_h_scalar(h, pa, pb, c.bound, m1);
      EXPECT_EQ(score_h_avx2(h, pa, pb, c.bound, m2), c1) << size << " pairs";
      EXPECT_EQ(m1, m2) << size << " pairs";
      inliers = std::max(inliers, c1);
    }
    EXPECT_GT(inliers, 20u);
    EXPECT_LT(inliers, a.size() - 20);
  }
}

TEST(HomographyDlt, EqualsTheScalarFormBitForBit) {
  Stream s(5);
  for (const std::size_t n : {4, 5, 6, 7, 8, 9, 13, 31, 64, 65, 130, 1366}) {
    for (int variant = 0; variant < 4; ++variant) {
      std::vector<Point2> a, b;
      for (std::size_t i = 0; i < n; ++i) {
        Point2 p{s.uniform(0, 1000), s.uniform(0, 800)};
        if (variant == 1) p = {std::round(p[0] / 100) * 100, 0.0};  // repeated values and exact zeros
        if (variant == 2) p = {1e-3 * p[0] + 5e5, 1e-3 * p[1] - 5e5};  // a small patch far out
        a.push_back(p);
        Point2 q = map_point(kTruth, p);
        q[0] += s.uniform(-2, 2);
        q[1] += s.uniform(-2, 2);
        if (variant == 3 && i % 3 == 0) q = {s.uniform(0, 1000), s.uniform(0, 800)};
        b.push_back(q);
      }
      SCOPED_TRACE(testing::Message() << n << " pairs, variant " << variant);
      const auto fast = homography_dlt(a, b), plain = homography_dlt_scalar(a, b);
      ASSERT_EQ(fast.has_value(), plain.has_value());
      if (fast) {
        EXPECT_EQ(std::memcmp(fast->data(), plain->data(), sizeof(Mat3)), 0);
      }
    }
  }
  // All points on one spot: no frame, from both forms.
  const std::vector<Point2> same(9, Point2{3.0, 4.0});
  EXPECT_FALSE(homography_dlt(same, same));
  EXPECT_FALSE(homography_dlt_scalar(same, same));
}

}  // namespace
}  // namespace orvane_core::geometry::homography_estimation
