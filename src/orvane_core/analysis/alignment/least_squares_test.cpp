/*
 * Checks the closed-form fit and the RANSAC mask against answers known beforehand. The helpers
 * build a seeded point cloud and carry it through a known similarity; the tests then disturb the
 * copy with noise, a mirror, an outlier or a NaN and look at what the fit returns. Other cases are
 * built by hand, so that the expected transform or refusal sentence can be read off the numbers.
 * The last test covers cancellation in both algorithms.
 */
#include "orvane_core/analysis/alignment/least_squares.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>

#include "orvane_core/analysis/alignment/ransac.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::alignment {
namespace alignment_test {

using least_squares::AlignmentOptions;
using least_squares::estimate_alignment;
using least_squares::Se3Transform;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

Se3Transform known_similarity() {
  Se3Transform t;
  t.rotation = RotQuaternion(0.8, -0.2, 0.5, 0.25);
  t.translation = {1.5, -3.0, 0.75};
  t.scale = 2.5;
  return t;
}

// A fixed seed gives the same cloud on every run with one standard library, so a failure can be
// repeated. The values lie flat as x, y, z per point, the layout the fit takes.
std::vector<double> random_points(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-5.0, 5.0);
  std::vector<double> p(3 * n);
  for (double& v : p) v = u(rng);
  return p;
}

// Point i of the result is the image of point i of `p`, which keeps the two lists in
// correspondence.
std::vector<double> mapped(const Se3Transform& t, const std::vector<double>& p) {
  std::vector<double> q(p.size());
  for (std::size_t i = 0; i < p.size() / 3; ++i) {
    const Vec3 v = t.apply_to_point({p[3 * i], p[3 * i + 1], p[3 * i + 2]});
    for (int a = 0; a < 3; ++a) q[3 * i + a] = v[a];
  }
  return q;
}

double det(const Mat3& m) { return orvane_core_base::geometry::determinant(m); }

// The largest absolute difference between entries of the two matrices. Matrices are compared
// rather than quaternions because q and −q describe the same rotation and would look far apart by
// their components.
double rotation_gap(const RotQuaternion& a, const RotQuaternion& b) {
  const Mat3 ra = a.to_rotation_matrix(), rb = b.to_rotation_matrix();
  double gap = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) gap = std::max(gap, std::abs(ra[i][j] - rb[i][j]));
  return gap;
}

TEST(EstimateAlignment, RecoversAnExactSimilarity) {
  const auto p = random_points(20, 1);
  const Se3Transform truth = known_similarity();
  // The empty options mean one fit on all points with the scale estimated. The data hold no noise,
  // so only rounding separates the result from the truth.
  const auto T = estimate_alignment(p, mapped(truth, p), 20, {});
  ASSERT_TRUE(T) << T.error();
  EXPECT_NEAR(T->scale, 2.5, 1e-9);
  EXPECT_LT(rotation_gap(T->rotation, truth.rotation), 1e-9);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(T->translation[a], truth.translation[a], 1e-9);
}

TEST(EstimateAlignment, AgreesWithAnIndependentSvdOnNoisyPoints) {
  const auto p = random_points(200, 2);
  auto q = mapped(known_similarity(), p);
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 0.05);
  for (double& v : q) v += noise(rng);
  Eigen::Matrix3Xd src(3, 200), dst(3, 200);
  for (int i = 0; i < 200; ++i)
    for (int a = 0; a < 3; ++a) {
      src(a, i) = p[3 * i + a];
      dst(a, i) = q[3 * i + a];
    }
  // The upper left 3×3 block of Eigen's result is s·R. A column of R has length 1, so the norm of
  // one column of the block is s, and dividing the block by it leaves R.
  const Eigen::Matrix4d oracle = Eigen::umeyama(src, dst, true);
  const auto T = estimate_alignment(p, q, 200, {});
  ASSERT_TRUE(T);
  const Mat3 R = T->rotation.to_rotation_matrix();
  const double s = oracle.block<3, 3>(0, 0).col(0).norm();
  EXPECT_NEAR(T->scale, s, 1e-9);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(T->translation[i], oracle(i, 3), 1e-9);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(R[i][j], oracle(i, j) / s, 1e-9);
  }
}

TEST(EstimateAlignment, DegenerateSources) {
  // One correspondence: identity, scale 1, the offset.
  const std::vector<double> one_p{1, 2, 3}, one_q{4, 4, 4};
  // With one point there is no spread to give a rotation or a scale, so the offset is all that
  // remains: 4 − 1, 4 − 2, 4 − 3 = 3, 2, 1.
  const auto single = estimate_alignment(one_p, one_q, 1, {});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->scale, 1.0);
  EXPECT_LT(rotation_gap(single->rotation, RotQuaternion::identity()), 1e-15);
  EXPECT_EQ(single->translation, (Vec3{3, 2, 1}));

  // A mirror image is fitted by a proper rotation.
  const auto p = random_points(12, 4);
  auto q = p;
  // Negating x alone is a reflection with determinant −1, which no rotation can reproduce. The fit
  // has to settle for the closest proper rotation, so only the determinant is checked and not the
  // residuals.
  for (std::size_t i = 0; i < 12; ++i) q[3 * i] = -q[3 * i];
  const auto mirror = estimate_alignment(p, q, 12, {});
  ASSERT_TRUE(mirror);
  EXPECT_NEAR(det(mirror->rotation.to_rotation_matrix()), 1.0, 1e-12);

  // Collinear sources: the source line lands on the target line by the least turn, which keeps the
  // perpendicular of the two lines fixed.
  std::vector<double> line_p, line_q;
  // Both directions have unit length (0.36 + 0.64 = 1), so the factor 2 in the target points is
  // the whole scale. For k = 1 the source (1, 0, 0) goes with the target (10, 11.2, 11.6).
  const Vec3 d{1.0, 0.0, 0.0}, e{0.0, 0.6, 0.8};
  for (int k = 0; k < 5; ++k)
    for (int a = 0; a < 3; ++a) {
      line_p.push_back(k * d[a]);
      line_q.push_back(10.0 + 2.0 * k * e[a]);
    }
  const auto line = estimate_alignment(line_p, line_q, 5, {});
  ASSERT_TRUE(line) << line.error();
  const Mat3 R = line->rotation.to_rotation_matrix();
  EXPECT_NEAR(det(R), 1.0, 1e-12);
  const Vec3 Rd = orvane_core_base::geometry::mul(R, d);
  // Here d × e = (0, −0.8, 0.6), the axis of the least turn. Carrying d onto e leaves the spin
  // about the line open; requiring this axis to stay put settles it.
  const Vec3 axis = orvane_core_base::geometry::cross(d, e);
  const Vec3 Raxis = orvane_core_base::geometry::mul(R, axis);
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(Rd[a], e[a], 1e-12);
    EXPECT_NEAR(Raxis[a], axis[a], 1e-12);
  }
  EXPECT_NEAR(line->scale, 2.0, 1e-12);
}

TEST(EstimateAlignment, ScaleAndTrimmedRounds) {
  const auto p = random_points(10, 5);
  auto q = mapped(known_similarity(), p);
  // The data were scaled by 2.5, yet the rigid fit must report exactly 1, hence the comparison
  // without a tolerance.
  const auto rigid = estimate_alignment(p, q, 10, {1, 1.0, false});
  ASSERT_TRUE(rigid);
  EXPECT_EQ(rigid->scale, 1.0);

  // rounds 0 and 1 are one fit, which keep_fraction does not touch.
  const auto a = estimate_alignment(p, q, 10, {0, 0.3, true});
  const auto b = estimate_alignment(p, q, 10, {1, 0.9, true});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->scale, b->scale);
  EXPECT_EQ(a->translation, b->translation);

  // A gross outlier among 10: three rounds at 0.8 refit on 8 exact correspondences.
  q[3 * 6] += 40.0;
  // The first fit still includes the shifted point 6 and is pulled by it. Its residual stays large
  // enough to be among the two left out when the refits choose 8 of the 10 points.
  const auto trimmed = estimate_alignment(p, q, 10, {3, 0.8, true});
  ASSERT_TRUE(trimmed);
  EXPECT_NEAR(trimmed->scale, 2.5, 1e-9);
  EXPECT_LT(rotation_gap(trimmed->rotation, known_similarity().rotation), 1e-9);

  // keep_fraction 0 refits on the single best correspondence: a pure offset onto it.
  const auto single = estimate_alignment(p, q, 10, {2, 0.0, true});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->scale, 1.0);
}

TEST(EstimateAlignment, RefusalsInStepOrder) {
  const std::vector<double> three{0, 0, 0}, six{0, 0, 0, 1, 1, 1};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> with_nan{0, 0, 0, 1, nan, 1};
  const double big = 1e300;
  const std::vector<double> huge{big, big, big, -big, -big, -big};
  // The first case also breaks the length rule, since six values do not match n = 0, so it shows
  // that the count is checked first. The NaN at position 4 is the y of point 1. The coordinates in
  // `huge` are finite, but the square of 1e300 is beyond the range of a double.
  struct Case {
    std::vector<double> p, q;
    std::size_t n;
    std::string sentence;
  } cases[] = {
      {three, six, 0, "Need at least 1 point"},
      {three, six, 1, "Point slice length does not match n_points * 3"},
      {six, three, 2, "Point slice length does not match n_points * 3"},
      {with_nan, six, 2, "source point 1 is not finite"},
      {six, with_nan, 2, "target point 1 is not finite"},
      {huge, six, 2, "the coordinates are too large for a finite fit"},
  };
  for (const Case& c : cases) {
    const auto T = estimate_alignment(c.p, c.q, c.n, {});
    ASSERT_FALSE(T) << c.sentence;
    EXPECT_EQ(T.error(), c.sentence);
  }
}

TEST(RansacAlignment, FindsTheOutliersAndStartsAllFalse) {
  const auto p = random_points(30, 6);
  auto q = mapped(known_similarity(), p);
  // Three of the 30 points move by 9 in y, far beyond the threshold of 0.1. A random sample of 3
  // misses all of them with a chance of about 72%, so 200 hypotheses leave ample room for a sound
  // one.
  for (std::size_t i : {3u, 17u, 25u}) q[3 * i + 1] += 9.0;
  const auto mask = ransac::ransac_alignment(p, q, 30, 0.1, 200, 3, 42);
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(mask[i], i != 3 && i != 17 && i != 25) << i;
  EXPECT_EQ(ransac::ransac_alignment(p, q, 30, 0.1, 200, 3, 42), mask);

  const std::vector<bool> none(30, false);
  EXPECT_EQ(ransac::ransac_alignment(p, q, 30, 0.1, 0, 3, 42), none);
  EXPECT_EQ(ransac::ransac_alignment(p, q, 30, 0.1, 50, 0, 42), none);  // every fit refuses
  // A residual is a length and so at least 0; none is strictly below a threshold of 0, not even
  // that of an exact match.
  EXPECT_EQ(ransac::ransac_alignment(p, q, 30, 0.0, 50, 3, 42), none);
  EXPECT_EQ(ransac::ransac_alignment(p, q, 30, std::numeric_limits<double>::quiet_NaN(), 50, 3, 42), none);
  // An empty problem with an empty sample meets both preconditions; each fit refuses and the mask
  // has no entries.
  EXPECT_TRUE(ransac::ransac_alignment({}, {}, 0, 0.1, 10, 0, 42).empty());
  EXPECT_THROW(ransac::ransac_alignment(p, q, 30, 0.1, 1, 31, 42), orvane::ContractViolation);
  // Without iterations no sample is drawn, so its size is not held against the point count.
  EXPECT_EQ(ransac::ransac_alignment(p, q, 30, 0.1, 0, 31, 42), none);
  // The lists hold 90 values, enough for 30 points but not for 31.
  EXPECT_THROW(ransac::ransac_alignment(p, q, 31, 0.1, 1, 3, 42), orvane::ContractViolation);
}

TEST(Alignment, EndlessRoundsAndHypothesesStopWhenCancelled) {
  const auto p = random_points(30, 8);
  const auto q = mapped(known_similarity(), p);
  // The flag is set before either call, so both must stop at their first poll; without polling,
  // the largest std::size_t as a count would keep them running practically forever.
  std::atomic<bool> stop{true};
  const auto progress = orvane_progress::Progress::create(nullptr, &stop);
  const auto fit = estimate_alignment(p, q, 30, {std::numeric_limits<std::size_t>::max(), 0.5, true}, progress);
  EXPECT_EQ(fit.error(), "the operation was cancelled");
  const auto mask =
      ransac::ransac_alignment(p, q, 30, 0.1, std::numeric_limits<std::size_t>::max(), 3, 42, progress);
  EXPECT_EQ(mask.error(), orvane_progress::Cancelled{});
  // One fit needs no round to poll.
  EXPECT_TRUE(estimate_alignment(p, q, 30, {1, 1.0, true}, progress).has_value());
}

}  // namespace alignment_test
}  // namespace orvane_core::analysis::alignment
