#include "orvane_core/geometry/relative_pose/relative_pose.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "orvane_core/geometry/test_scene.hpp"

namespace orvane_core::geometry::relative_pose {
namespace {

using test::Stream;

struct Rays {
  std::vector<Vec3> a, b;
};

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
  ASSERT_EQ(one.has_value(), also_one.has_value());
  if (one) {
    EXPECT_EQ(one->rotation, also_one->rotation);
  }
}

TEST(FitRayRotation, RefusesTooFewPairsAndBadBounds) {
  const Rays r = rotated_rays(30, Stream(1).rotation(1.0), 0, 2);
  RayRotationOptions o;
  o.max_angle_rad = 1e-3;
  o.min_inliers = 1;
  EXPECT_FALSE(fit_ray_rotation(std::span(r.a).first(2), std::span(r.b).first(2), o));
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
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(out[i], std::max(one[i], two[i]));
  o.min_inliers = 0;
  EXPECT_FALSE(estimate_essential_rays(std::span(a).first(7), std::span(b).first(7), o));
}

}  // namespace
}  // namespace orvane_core::geometry::relative_pose
