#include "orvane_core/geometry/homography_estimation/homography_estimation.hpp"

#include <cmath>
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

}  // namespace
}  // namespace orvane_core::geometry::homography_estimation
