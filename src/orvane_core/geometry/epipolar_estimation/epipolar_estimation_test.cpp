/*
 * Checks normalisation, the seven-point solver, the robust estimator and the focal formula on data
 * with known answers. A seeded generator projects random 3D points into two cameras, replaces a
 * leading share of the second image's points with random pixels and keeps a truth flag per pair.
 * The solver tests run on those pairs and check residuals, masks and focal within small
 * tolerances. The routes to a normalised set must agree bit for bit.
 */
#include "orvane_core/geometry/epipolar_estimation/epipolar_estimation.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "orvane_core/geometry/test_scene.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"

namespace orvane_core::geometry::epipolar_estimation {
namespace {

using test::Stream;
using orvane_core_base::geometry::Vec3;

struct TwoViews {
  std::vector<Point2> p1, p2;
  std::vector<std::uint8_t> truth;
};

// Two pinhole cameras (f, principal point (640, 480)) in general motion; image y down, camera −Z.
TwoViews two_views(std::size_t n, double outlier_share, double f, std::uint64_t seed) {
  Stream s(seed);
  const auto q = *orvane_core_base::geometry::RotQuaternion::from_axis_angle({0.3, 1.0, 0.1}, 0.25);
  const Vec3 t{-1.0, 0.15, 0.2};
  auto project = [&](const Vec3& c) { return Point2{640.0 + f * c[0] / -c[2], 480.0 - f * c[1] / -c[2]}; };
  TwoViews v;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 x{s.uniform(-3, 3), s.uniform(-2, 2), s.uniform(-12, -5)};
    v.p1.push_back(project(x));
    // Outliers take the lowest indices: with n = 300 and a share of 0.2, pairs 0 to 59 get a
    // random second point and 60 to 299 a true projection. An outlier draws two more numbers from
    // the stream, so changing the share also changes the 3D points that follow.
    const bool outlier = static_cast<double>(i) < outlier_share * static_cast<double>(n);
    v.p2.push_back(outlier ? Point2{s.uniform(0, 1280), s.uniform(0, 960)}
                           : project(test::add(q.rotate_vector(x), t)));
    v.truth.push_back(outlier ? 0 : 1);
  }
  return v;
}

double algebraic(const Mat3& f, const Point2& a, const Point2& b) {
  const Eigen::Vector3d x1{a[0], a[1], 1}, x2{b[0], b[1], 1};
  Eigen::Matrix3d m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = f[i][j];
  return x2.dot(m * x1);
}

TEST(Hartley, CentresAndScalesToRootTwo) {
  // The centroid is (1, 1) and each corner lies √2 from it, so the scale comes out as 1. The
  // single point below has mean distance 0 and must be refused, as must the empty set.
  const std::vector<Point2> p{{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  const auto n = hartley_normalize(p);
  ASSERT_TRUE(n);
  double mean = 0;
  for (const auto& q : n->points) mean += std::hypot(q[0], q[1]);
  EXPECT_NEAR(mean / 4, std::sqrt(2.0), 1e-15);
  EXPECT_FALSE(hartley_normalize(std::vector<Point2>{{1, 1}}));
  EXPECT_FALSE(hartley_normalize(std::vector<Point2>{}));
}

TEST(Hartley, PairGivesEachSetsOwnBits) {
  Stream s(9);
  // Bytes are compared rather than values, so even a zero of the other sign fails; two refusals
  // count as equal.
  auto same = [](const std::optional<Normalized>& a, const std::optional<Normalized>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->points.size() == b->points.size() &&
           std::memcmp(a->points.data(), b->points.data(), a->points.size() * sizeof(Point2)) == 0 &&
           std::memcmp(&a->transform, &b->transform, sizeof(Mat3)) == 0;
  };
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 8u, 11u, 200u}) {
    std::vector<Point2> a, b;
    for (std::size_t i = 0; i < n; ++i) {
      a.push_back({s.uniform(0, 1000), s.uniform(0, 800)});
      // The y values sit near a million with a spread of at most one, so cancellation leaves few
      // digits and a change in summation order can show in the bits.
      b.push_back({s.uniform(-5, 5), s.uniform(1e6, 1e6 + 1)});
    }
    if (n == 11) a[6] = {1e200, -1e200};  // outside the inlined hypot's range: the library's answer
    if (n == 3) b = {{2, 2}, {2, 2}, {2, 2}};  // one set without spread
    const auto pair = hartley_normalize_pair(a, b);
    EXPECT_TRUE(same(pair[0], hartley_normalize(a))) << n;
    EXPECT_TRUE(same(pair[1], hartley_normalize(b))) << n;
    if (n == 3) {
      EXPECT_FALSE(pair[1]);
    }
    // The frames alone: the same matrices, and the same points once applied.
    const auto frames = hartley_frames_pair(a, b);
    for (std::size_t k = 0; k < 2; ++k) {
      ASSERT_EQ(frames[k].has_value(), pair[k].has_value()) << n;
      if (!frames[k]) continue;
      EXPECT_EQ(std::memcmp(&frames[k]->transform, &pair[k]->transform, sizeof(Mat3)), 0) << n;
      const auto& src = k == 0 ? a : b;
      for (std::size_t i = 0; i < n; ++i) {
        // Subtract first, then scale: another order, such as p·s − c·s, rounds differently and can
        // miss the bit comparison.
        const Point2 p{(src[i][0] - frames[k]->cx) * frames[k]->s, (src[i][1] - frames[k]->cy) * frames[k]->s};
        EXPECT_EQ(std::memcmp(&p, &pair[k]->points[i], sizeof p), 0) << n << " " << i;
      }
    }
  }
  const std::vector<Point2> three{{0, 0}, {1, 0}, {0, 1}}, two{{0, 0}, {1, 1}};
  const auto unequal = hartley_normalize_pair(three, two);
  EXPECT_TRUE(same(unequal[0], hartley_normalize(three)));
  EXPECT_TRUE(same(unequal[1], hartley_normalize(two)));
  EXPECT_FALSE(hartley_normalize_pair({}, {})[0]);
}

TEST(SevenPoint, EveryMatrixFitsItsSevenPairs) {
  const TwoViews v = two_views(7, 0.0, 800, 3);
  const auto fs = fundamental_7pt(v.p1, v.p2);
  ASSERT_GE(fs.size(), 1u);
  ASSERT_LE(fs.size(), 3u);
  for (const Mat3& f : fs) {
    double norm = 0;
    for (const auto& r : f)
      for (double x : r) norm += x * x;
    EXPECT_NEAR(norm, 1.0, 1e-12);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(algebraic(f, v.p1[i], v.p2[i]), 0.0, 1e-9);
  }
  // Seven copies of one point in the first image give constraint rows of rank at most three, short
  // of the seven that leave a two-dimensional null space, so no matrix is expected.
  std::vector<Point2> same(7, Point2{5, 5});
  EXPECT_TRUE(fundamental_7pt(same, v.p2).empty());
}

TEST(EstimateFundamental, UnitRankTwoMatrixOwningItsMaskAndTheFocal) {
  const TwoViews v = two_views(300, 0.2, 800, 5);
  const auto est = estimate_fundamental(v.p1, v.p2, {});
  ASSERT_TRUE(est);
  Eigen::Matrix3d m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = est->f_matrix[i][j];
  EXPECT_NEAR(m.norm(), 1.0, 1e-12);
  EXPECT_LT(Eigen::JacobiSVD<Eigen::Matrix3d>(m).singularValues()(2), 1e-12);
  std::vector<std::uint8_t> mask(v.p1.size());
  // The limit is a squared error: 9.0 is the default max_error_px of 3.0 squared. Scoring the
  // returned matrix again must reproduce the stored mask, which would catch a mask kept from an
  // earlier matrix.
  score_f(v.p1, v.p2, est->f_matrix, 9.0, mask);
  EXPECT_EQ(mask, est->inliers);
  for (std::size_t i = 0; i < v.truth.size(); ++i) {
    // Only true pairs are checked, since a random outlier can fall near its epipolar line and
    // rightly count as an inlier.
    if (v.truth[i]) {
      EXPECT_TRUE(est->inliers[i]) << i;
    }
  }
  const auto f = focal_from_fundamental(est->f_matrix, {640, 480}, {640, 480});
  ASSERT_TRUE(f);
  EXPECT_NEAR(*f, 800.0, 1e-6);
  const auto again = estimate_fundamental(v.p1, v.p2, {});
  EXPECT_EQ(again->f_matrix, est->f_matrix);
  EXPECT_EQ(again->iterations, est->iterations);
}

TEST(EstimateFundamental, RefusalsAndDegenerateFocals) {
  const TwoViews v = two_views(20, 0.0, 800, 6);
  EXPECT_FALSE(estimate_fundamental(std::span(v.p1).first(6), std::span(v.p2).first(6), {}));
  FundamentalOptions o;
  o.max_iterations = 0;
  EXPECT_FALSE(estimate_fundamental(v.p1, v.p2, o));
  EXPECT_FALSE(focal_from_fundamental(Mat3{}, {0, 0}, {0, 0}));
  Mat3 nan{};
  nan[1][1] = NAN;
  EXPECT_FALSE(focal_from_fundamental(nan, {0, 0}, {0, 0}));
  // A pair whose lines vanish has an infinite Sampson error.
  std::vector<std::uint8_t> mask(1);
  // Both epipolar lines are (0, 0, 1), so the Sampson denominator is 0 while the residual is 1;
  // even a limit of 1e300 must reject the pair.
  const Mat3 zero_first_two{{{0, 0, 0}, {0, 0, 0}, {0, 0, 1}}};
  EXPECT_EQ(score_f(std::vector<Point2>{{1, 1}}, std::vector<Point2>{{1, 1}}, zero_first_two, 1e300, mask), 0u);
}

}  // namespace
}  // namespace orvane_core::geometry::epipolar_estimation
