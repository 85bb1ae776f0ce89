#include "orvane_core/geometry/pose_refine/pose_refine.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/camera/camera_test_models.hpp"
#include "orvane_core/geometry/test_scene.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry::pose_refine {
namespace {

using test::Stream;

TEST(Quantile, InterpolatesAndRefusesBadFractions) {
  const std::vector<double> v{4, 1, 3, 2};
  EXPECT_EQ(quantile(v, 0.5), 2.5);
  EXPECT_EQ(quantile(v, 0.0), 1.0);
  EXPECT_EQ(quantile(v, 1.0), 4.0);
  EXPECT_EQ(quantile(std::vector<double>{7}, 0.3), 7.0);
  EXPECT_EQ(quantile({}, 0.5), 0.0);
  EXPECT_EQ(quantile(std::vector<double>{NAN, 2, 1}, 0.5), 2.0);  // NaN sorts last
  EXPECT_THROW(quantile(v, 1.5), orvane::ContractViolation);
  EXPECT_THROW(quantile(v, NAN), orvane::ContractViolation);
}

TEST(RotationVector, RoundTripKeepsTheRotationWithPositiveW) {
  const auto q = orvane_core_base::geometry::RotQuaternion::unnormalized(-0.8, 0.36, 0.0, 0.48);
  const auto back = rotation_vector_to_quaternion(quaternion_to_rotation_vector(q));
  EXPECT_GE(back.w, 0.0);
  EXPECT_NEAR((back.inverse() * q).angle(), 0.0, 1e-12);
}

struct Scene {
  camera::intrinsics::CameraIntrinsics cam;
  orvane_core_base::geometry::RotQuaternion q;
  Vec3 t;
  std::vector<Vec3> points;
  std::vector<Pixel> uv;
};

Scene scene(std::size_t camera_index, double outliers, std::uint64_t seed) {
  Stream s(seed);
  Scene sc{camera::testing::moderate_cameras()[camera_index], s.rotation(0.6), {0.2, -0.1, 0.3}, {}, {}};
  for (std::size_t i = 0; i < 100; ++i) {
    const Vec3 c{s.uniform(-1.5, 1.5), s.uniform(-1.2, 1.2), s.uniform(-6, -3)};
    sc.points.push_back(sc.q.inverse().rotate_vector(test::sub(c, sc.t)));
    Pixel px = *sc.cam.ray_to_pixel(c);
    if (static_cast<double>(i) < outliers * 100) px = {px[0] + s.uniform(30, 80), px[1] - s.uniform(30, 80)};
    sc.uv.push_back(px);
  }
  return sc;
}

TEST(RefineAbsolutePose, RecoversAPerturbedPoseThroughOutliers) {
  for (std::size_t model : {0u, 5u}) {  // analytic and numeric Jacobians
    const Scene sc = scene(model, 0.3, 12);
    const auto start = *orvane_core_base::geometry::RotQuaternion::from_axis_angle({0.2, 1, 0}, 0.02) * sc.q;
    const Vec3 t0{sc.t[0] + 0.05, sc.t[1] - 0.03, sc.t[2] + 0.04};
    const RefinedPose r = refine_absolute_pose(sc.cam, sc.uv, sc.points, start, t0, 5, 0.6, 3.0);
    EXPECT_NEAR(r.inlier_fraction, 0.7, 1e-12) << model;
    EXPECT_LT((r.rotation.inverse() * sc.q).angle(), 1e-8) << model;
    EXPECT_LT(test::length(test::sub(r.translation, sc.t)), 1e-8) << model;
  }
}

TEST(RefineAbsolutePose, EdgeCases) {
  const Scene sc = scene(0, 0.0, 3);
  const auto q = orvane_core_base::geometry::RotQuaternion::unnormalized(-1, 0, 0, 0);
  const RefinedPose none = refine_absolute_pose(sc.cam, {}, {}, q, {1, 2, 3}, 5, 0.6, 3.0);
  EXPECT_EQ(none.inlier_fraction, 0.0);
  EXPECT_EQ(none.rotation.w, 1.0);
  EXPECT_EQ(none.translation, (Vec3{1, 2, 3}));
  const Pose6 pose{0.1, 0, 0, 0, 0, 0};
  const std::vector<std::size_t> two{0, 1};
  EXPECT_EQ(lm_fit(sc.cam, sc.uv, sc.points, two, pose), pose);
  EXPECT_THROW(refine_absolute_pose(sc.cam, sc.uv, sc.points, q, {0, 0, 0}, 1, 1.5, 3.0), orvane::ContractViolation);
  EXPECT_THROW(cost(sc.cam, sc.uv, std::span(sc.points).first(3), two, q, {0, 0, 0}), orvane::ContractViolation);
}

TEST(ProjectWithJac, CentralDifferencesMatchTheAnalyticJacobian) {
  const auto cams = camera::testing::moderate_cameras();
  for (const auto& cam : cams) {
    const Vec3 p{0.3, -0.2, -2.0};
    const auto n = project_with_jac(cam, p, false);
    ASSERT_TRUE(n) << cam.model.name();
    EXPECT_EQ(n->point, *cam.ray_to_pixel(p));
    // Models without an analytic Jacobian have none to compare with.
    const auto a = project_with_jac(cam, p, true);
    if (!a) continue;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(a->jacobian[r][c], n->jacobian[r][c], 1e-4 * (1 + std::fabs(a->jacobian[r][c]))) << cam.model.name();
  }
  EXPECT_FALSE(project_with_jac(cams[0], {0, 0, 0}, false));
}

}  // namespace
}  // namespace orvane_core::geometry::pose_refine
