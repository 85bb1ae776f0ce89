#include "orvane_core/geometry/absolute_pose/absolute_pose.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/geometry/test_scene.hpp"

namespace orvane_core::geometry::absolute_pose {
namespace {

using test::Stream;
using orvane_core_base::geometry::RotQuaternion;

struct Scene {
  RotQuaternion q;
  Vec3 t;
  std::vector<Vec3> bearings, points;
  std::vector<std::uint8_t> truth;
};

// Points in front of the camera (camera z < 0); a share of the bearings replaced by random directions.
Scene scene(std::size_t n, double outlier_share, std::uint64_t seed) {
  Stream s(seed);
  Scene sc{s.rotation(1.0), {s.uniform(-1, 1), s.uniform(-1, 1), s.uniform(-1, 1)}, {}, {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 cam{s.uniform(-2, 2), s.uniform(-2, 2), s.uniform(-9, -4)};
    const Vec3 world = sc.q.inverse().rotate_vector(test::sub(cam, sc.t));
    sc.points.push_back(world);
    const bool outlier = static_cast<double>(i) < outlier_share * static_cast<double>(n);
    sc.bearings.push_back(outlier ? s.unit() : test::unit(cam));
    sc.truth.push_back(outlier ? 0 : 1);
  }
  return sc;
}

bool near_pose(const CameraPose& p, const RotQuaternion& q, const Vec3& t, double tol) {
  return (p.rotation.inverse() * q).angle() < tol && test::length(test::sub(p.translation, t)) < tol;
}

TEST(P3P, NoiseFreeSolutionsContainTheTruth) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    const Scene sc = scene(3, 0.0, seed);
    const auto poses = p3p_solve({sc.bearings[0], sc.bearings[1], sc.bearings[2]},
                                 {sc.points[0], sc.points[1], sc.points[2]});
    ASSERT_LE(poses.size(), 4u);
    bool found = false;
    for (const auto& p : poses) found = found || near_pose(p, sc.q, sc.t, 1e-7);
    EXPECT_TRUE(found) << seed;
  }
}

TEST(P3P, DegenerateInputsGiveNothing) {
  const Scene sc = scene(3, 0.0, 4);
  const std::array<Vec3, 3> b{sc.bearings[0], sc.bearings[1], sc.bearings[2]};
  const std::array<Vec3, 3> x{sc.points[0], sc.points[1], sc.points[2]};
  EXPECT_TRUE(p3p_solve(b, {Vec3{0, 0, 0}, Vec3{1, 1, 1}, Vec3{2, 2, 2}}).empty());  // collinear
  EXPECT_TRUE(p3p_solve({b[0], b[0], b[2]}, x).empty());                                // equal bearings
  EXPECT_TRUE(p3p_solve({b[0], {-b[0][0], -b[0][1], -b[0][2]}, b[2]}, x).empty());     // opposite
  auto nan = b;
  nan[1][2] = NAN;
  EXPECT_TRUE(p3p_solve(nan, x).empty());
}

TEST(EstimateAbsolutePose, RecoversThePoseAndTheTrueMaskThroughOutliers) {
  const Scene sc = scene(200, 0.3, 9);
  AbsolutePoseOptions o;
  o.max_angular_error = std::atan(4.0 / 1000.0);
  const auto est = estimate_absolute_pose(sc.bearings, sc.points, o);
  ASSERT_TRUE(est);
  EXPECT_LT((est->rotation.inverse() * sc.q).angle(), 1e-6);
  EXPECT_LT(test::length(test::sub(est->translation, sc.t)), 1e-6);
  EXPECT_EQ(est->inliers, sc.truth);
  const auto again = estimate_absolute_pose(sc.bearings, sc.points, o);
  EXPECT_EQ(again->rotation.w, est->rotation.w);
  EXPECT_EQ(again->translation, est->translation);
  EXPECT_EQ(again->iterations, est->iterations);
}

TEST(EstimateAbsolutePose, AllInliersStopAfterOneIterationAndLimitsHold) {
  const Scene sc = scene(50, 0.0, 10);
  AbsolutePoseOptions o;
  o.max_angular_error = 1e-3;
  const auto est = estimate_absolute_pose(sc.bearings, sc.points, o);
  ASSERT_TRUE(est);
  EXPECT_EQ(est->iterations, 1u);
  o.max_iterations = 0;
  EXPECT_FALSE(estimate_absolute_pose(sc.bearings, sc.points, o));
  o.max_iterations = 100;
  o.min_inliers = 51;
  EXPECT_FALSE(estimate_absolute_pose(sc.bearings, sc.points, o));
  o.min_inliers = 3;
  EXPECT_FALSE(estimate_absolute_pose(std::span(sc.bearings).first(2), std::span(sc.points).first(2), o));
  EXPECT_FALSE(estimate_absolute_pose(sc.bearings, std::span(sc.points).first(49), o));
  // Without local optimisation the answer is one of the minimal solutions.
  o.local_optimization = false;
  o.min_inliers = 6;
  const auto raw = estimate_absolute_pose(sc.bearings, sc.points, o);
  ASSERT_TRUE(raw);
  EXPECT_LT((raw->rotation.inverse() * sc.q).angle(), 1e-7);
}

}  // namespace
}  // namespace orvane_core::geometry::absolute_pose
