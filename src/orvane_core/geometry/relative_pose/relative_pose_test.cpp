/*
 * Runs both fits on synthetic rays from seeded streams, where the true motion and the positions of
 * the random outliers are known, so the checks can name exact index ranges. The rotation fit is
 * also compared between one thread and many without tolerance, since its winner must not depend on
 * scheduling. The refusal checks lower min_inliers so that the built-in floor on pairs is what
 * answers.
 */
#include "orvane_core/geometry/relative_pose/relative_pose.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "orvane_core/geometry/test_scene.hpp"

namespace orvane_core::geometry::relative_pose {
namespace {

using test::Stream;

struct Rays {
  std::vector<Vec3> a, b;
};

// The first `outliers` pairs get an unrelated second ray and the rest are exact turns of the
// first, which is why the inlier checks below start at index 20.
Rays rotated_rays(std::size_t n, const orvane_core_base::geometry::RotQuaternion& q, std::size_t outliers,
                  std::uint64_t seed) {
  Stream s(seed);
  Rays r;
  for (std::size_t i = 0; i < n; ++i) {
    r.a.push_back(s.unit());
    r.b.push_back(i < outliers ? s.unit() : q.rotate_vector(r.a.back()));
  }
  return r;
}

TEST(FitRayRotation, RecoversTheRotationAndMarksEveryInlier) {
  const auto q = Stream(4).rotation(2.0);
  const Rays r = rotated_rays(100, q, 20, 5);
  RayRotationOptions o;
  o.max_angle_rad = 1e-3;
  const auto fit = fit_ray_rotation(r.a, r.b, o);
  ASSERT_TRUE(fit);
  const Mat3 want = q.to_rotation_matrix();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(fit->rotation[i][j], want[i][j], 1e-9);
  for (std::size_t i = 20; i < 100; ++i) {
    EXPECT_TRUE(fit->inliers[i]);
    EXPECT_LT(fit->residuals_rad[i], 1e-7);
  }
  EXPECT_LT(fit->rms_rad, 1e-7);
  o.samples = 0;
  const auto one = fit_ray_rotation(r.a, r.b, o);
  o.samples = 1;
  const auto also_one = fit_ray_rotation(r.a, r.b, o);
  // A single sample of three may well include one of the 20 outliers, so success is not asserted,
  // only that 0 and 1 samples agree from the same seed.
  ASSERT_EQ(one.has_value(), also_one.has_value());
  if (one) {
    EXPECT_EQ(one->rotation, also_one->rotation);
  }
}

// Two turns that each explain the same number of pairs, with noise and outliers, over enough pairs that
// the samples are scored on the pool: the fit must not depend on how many threads scored them.
TEST(FitRayRotation, TheSameFitOnOneThreadAndOnMany) {
  Stream s(9);
  const auto q1 = s.rotation(1.0), q2 = s.rotation(1.0);
  Rays r;
  for (std::size_t i = 0; i < 3000; ++i) {
    r.a.push_back(s.unit());
    // A third of the pairs follows q1, a third q2, and the rest each get a turn of their own.
    const Vec3 turned = (i % 3 == 0 ? q1 : i % 3 == 1 ? q2 : s.rotation(3.0)).rotate_vector(r.a.back());
    const Vec3 jitter = s.unit();
    // The shift has length 2e-4, so after scaling back to unit length a pair lies about 2e-4 rad
    // at most from its true turn, inside the 3e-4 bound.
    const Vec3 moved{turned[0] + 2e-4 * jitter[0], turned[1] + 2e-4 * jitter[1], turned[2] + 2e-4 * jitter[2]};
    const double len = std::sqrt(moved[0] * moved[0] + moved[1] * moved[1] + moved[2] * moved[2]);
    r.b.push_back({moved[0] / len, moved[1] / len, moved[2] / len});
  }
  RayRotationOptions o;
  o.max_angle_rad = 3e-4;
  std::optional<RayRotation> alone;
  {
    // The limit lasts as long as this object, so the inner scope must close before the fits that
    // are meant to use more threads.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    alone = fit_ray_rotation(r.a, r.b, o);
  }
  // Repeated because task scheduling can differ from run to run.
  for (int round = 0; round < 3; ++round) {
    const auto many = fit_ray_rotation(r.a, r.b, o);
    ASSERT_TRUE(alone && many);
    EXPECT_EQ(many->rotation, alone->rotation);
    EXPECT_EQ(many->inliers, alone->inliers);
    EXPECT_EQ(many->residuals_rad, alone->residuals_rad);
  }
  // Either turn is a fair answer; it holds a third of the pairs or so, not a blend of both.
  const std::size_t held = std::count(alone->inliers.begin(), alone->inliers.end(), 1);
  // Each turn made 1000 of the 3000 pairs; the margin leaves room for a model slightly off the
  // true turn and for chance inliers.
  EXPECT_GT(held, 700u);
  EXPECT_LT(held, 1300u);
}

TEST(FitRayRotation, RefusesTooFewPairsAndBadBounds) {
  const Rays r = rotated_rays(30, Stream(1).rotation(1.0), 0, 2);
  RayRotationOptions o;
  o.max_angle_rad = 1e-3;
  o.min_inliers = 1;
  EXPECT_FALSE(fit_ray_rotation(std::span(r.a).first(2), std::span(r.b).first(2), o));
  // There are enough pairs for this min_inliers, so the bound alone causes the refusal.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    o.max_angle_rad = bad;
    EXPECT_FALSE(fit_ray_rotation(r.a, r.b, o));
  }
}

TEST(EstimateEssentialRays, GeneralMotionGivesAnEssentialMatrix) {
  Stream s(6);
  const auto q = s.rotation(0.4);
  const Vec3 t{0.8, -0.1, 0.3};
  std::vector<Vec3> a, b;
  for (int i = 0; i < 120; ++i) {
    const Vec3 x{s.uniform(-3, 3), s.uniform(-3, 3), s.uniform(-10, -3)};
    a.push_back(test::unit(x));
    b.push_back(i < 15 ? s.unit() : test::unit(test::add(q.rotate_vector(x), t)));
  }
  RayEssentialOptions o;
  o.max_angle_rad = 1e-3;
  for (EpipolarSide side : {EpipolarSide::Both, EpipolarSide::One, EpipolarSide::Two}) {
    o.side = side;
    const auto e = estimate_essential_rays(a, b, o);
    ASSERT_TRUE(e);
    EXPECT_LT(e->essentialness, 1e-6);
    Eigen::Matrix3d m;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m(i, j) = e->e_matrix[i][j];
    EXPECT_NEAR(m.norm(), 1.0, 1e-12);
    for (int i = 15; i < 120; ++i) {
      EXPECT_TRUE(e->inliers[i]);
      // The epipolar constraint b · E · a = 0, which the noise-free pairs must meet to rounding.
      // The unit norm checked above gives the tolerance a fixed scale.
      EXPECT_NEAR(Eigen::Vector3d(b[i][0], b[i][1], b[i][2]).dot(m * Eigen::Vector3d(a[i][0], a[i][1], a[i][2])),
                  0.0, 1e-9);
    }
  }
  // Both is the larger of the two sides.
  o.side = EpipolarSide::Both;
  const auto both = estimate_essential_rays(a, b, o);
  std::vector<double> one(a.size()), two(a.size()), scratch(a.size()), out(a.size());
  residuals_for(both->e_matrix, a, b, EpipolarSide::One, scratch, one);
  residuals_for(both->e_matrix, a, b, EpipolarSide::Two, scratch, two);
  residuals_for(both->e_matrix, a, b, EpipolarSide::Both, scratch, out);
  // Exact equality is fair because Both is built from the same two residual calls that One and Two
  // make.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(out[i], std::max(one[i], two[i]));
  // With no minimum asked for, seven pairs are refused by the floor of eight that a sample needs.
  o.min_inliers = 0;
  EXPECT_FALSE(estimate_essential_rays(std::span(a).first(7), std::span(b).first(7), o));
}

}  // namespace
}  // namespace orvane_core::geometry::relative_pose
