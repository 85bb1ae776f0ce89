/*
 * Pits the pose scorer and the refit against plain reference versions, and the minimal solver and
 * the robust estimator against synthetic scenes whose pose is known. The scenes come from a seeded
 * stream, so a failing case can be repeated from its seed. The reference comparisons are exact,
 * down to the bits of the refined pose, while the recovery checks allow a small angle and
 * distance. The remaining cases cover degenerate geometry, non-finite values and the limits in the
 * options.
 */
#include "orvane_core/geometry/absolute_pose/absolute_pose.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "orvane_core/geometry/test_scene.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"
#include "orvane_core_base/numeric/lu.hpp"

namespace orvane_core::geometry::absolute_pose {
namespace {

using test::Stream;
using orvane_core_base::geometry::RotQuaternion;

// `q` and `t` take world to camera, cam = q·world + t. Entry i of `bearings`, `points` and `truth`
// belongs to the same correspondence.
struct Scene {
  RotQuaternion q;
  Vec3 t;
  std::vector<Vec3> bearings, points;
  std::vector<std::uint8_t> truth;
};

// Points in front of the camera (camera z < 0); a share of the bearings replaced by random directions.
Scene scene(std::size_t n, double outlier_share, std::uint64_t seed) {
  Stream s(seed);
  // Braced initialisers are evaluated left to right, so the rotation is drawn before the three
  // translation components; another order of draws would change the scene behind each seed.
  Scene sc{s.rotation(1.0), {s.uniform(-1, 1), s.uniform(-1, 1), s.uniform(-1, 1)}, {}, {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 cam{s.uniform(-2, 2), s.uniform(-2, 2), s.uniform(-9, -4)};
    // Inverse of cam = q·world + t, so the true pose maps the stored point back to `cam` up to
    // rounding.
    const Vec3 world = sc.q.inverse().rotate_vector(test::sub(cam, sc.t));
    sc.points.push_back(world);
    // The outliers come first, not scattered: 41 points with a share of 0.3 give the bound 12.3,
    // so indices 0 to 12 are outliers.
    const bool outlier = static_cast<double>(i) < outlier_share * static_cast<double>(n);
    sc.bearings.push_back(outlier ? s.unit() : test::unit(cam));
    sc.truth.push_back(outlier ? 0 : 1);
  }
  return sc;
}

// One `tol` serves both as radians for the rotation and as a length for the translation.
bool near_pose(const CameraPose& p, const RotQuaternion& q, const Vec3& t, double tol) {
  return (p.rotation.inverse() * q).angle() < tol && test::length(test::sub(p.translation, t)) < tol;
}

// The bound test written out from its definition, one correspondence at a time.
std::vector<std::uint8_t> reference_mask(const CameraPose& pose, std::span<const Vec3> bearings,
                                         std::span<const Vec3> points, double cos_bound) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < bearings.size(); ++i) {
    const Vec3 p = test::add(pose.rotation.rotate_vector(points[i]), pose.translation);
    // The brackets fix the order of the additions, because floating-point sums depend on it and
    // the mask is compared exactly, even for a bearing near the bound.
    const double n = std::sqrt((p[0] * p[0] + p[1] * p[1]) + p[2] * p[2]);
    bool in = false;
    // A point at the camera centre has no direction, and one whose squared length overflows or is
    // NaN has no finite norm; both count as outliers.
    if (std::isfinite(n) && n >= 1e-15) {
      const double c = (bearings[i][0] * (p[0] / n) + bearings[i][1] * (p[1] / n)) + bearings[i][2] * (p[2] / n);
      in = c >= cos_bound;
    }
    out.push_back(in ? 1 : 0);
  }
  return out;
}

TEST(ScorePose, EveryLaneGivesTheOneByOneTest) {
  Scene sc = scene(41, 0.3, 17);
  const CameraPose pose{sc.q, sc.t};
  // A point at the camera centre, one not a number, one far off, and one almost on the bound.
  sc.points[5] = sc.q.inverse().rotate_vector(test::sub(Vec3{0, 0, 0}, sc.t));
  sc.points[10] = {NAN, 0, 0};
  sc.points[11] = {1e300, 1e300, -1e300};
  const double cos_bound = std::cos(0.004);
  const Vec3 cam = test::add(sc.q.rotate_vector(sc.points[20]), sc.t);
  // Shifts the unit direction in x by 0.004·|z|, at most 0.004, so its angle to the point lands
  // close to the 0.004 rad bound.
  sc.bearings[20] = test::unit(test::add(test::unit(cam), Vec3{0.004 * test::unit(cam)[2], 0, 0}));
  // Every start and length, so that each correspondence is scored in each lane and in the tails.
  for (std::size_t first = 0; first < 5; ++first)
    for (std::size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 36u}) {
      const auto b = std::span<const Vec3>(sc.bearings).subspan(first, len);
      const auto x = std::span<const Vec3>(sc.points).subspan(first, len);
      // Prefilled with 7, which is neither flag, so an entry that the scorer leaves unwritten
      // fails the comparison.
      std::vector<std::uint8_t> mask(len, 7);
      const std::size_t count = score_pose(pose, b, x, cos_bound, mask);
      const auto want = reference_mask(pose, b, x, cos_bound);
      EXPECT_EQ(mask, want) << first << " " << len;
      EXPECT_EQ(count, static_cast<std::size_t>(std::count(want.begin(), want.end(), 1)));
    }
}

// The Gauss-Newton refit written with Eigen's fixed-size expressions, one correspondence at a time.
CameraPose reference_local_optimize(const CameraPose& start, std::span<const Vec3> bearings,
                                    std::span<const Vec3> points, std::span<const std::size_t> inliers) {
  auto ev = [](const Vec3& v) { return Eigen::Vector3d{v[0], v[1], v[2]}; };
  CameraPose pose = start;
  for (int step = 0; step < 10; ++step) {
    Eigen::Matrix<double, 6, 6> jtj_sum = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> jtr_sum = Eigen::Matrix<double, 6, 1>::Zero();
    std::size_t usable = 0;
    for (std::size_t i : inliers) {
      const Vec3 rx = pose.rotation.rotate_vector(points[i]);
      const Eigen::Vector3d p = ev(test::add(rx, pose.translation));
      const double len = p.norm();
      // Written as a negated test so that a NaN length is skipped along with a near-zero one.
      if (!(len >= 1e-15)) continue;
      ++usable;
      const Eigen::Vector3d b = ev(bearings[i]);
      const Eigen::Vector3d d = p / len;
      // Projects onto the plane perpendicular to the bearing; the residual `r` is the part of the
      // predicted direction off the bearing and vanishes when the two are parallel.
      const Eigen::Matrix3d pb = Eigen::Matrix3d::Identity() - b * b.transpose();
      const Eigen::Vector3d r = pb * d;
      // (I − d·dᵀ)/len is the derivative of p/|p| with respect to p: moving a point along its own
      // ray changes nothing, and far points weigh less.
      const Eigen::Matrix3d jp = pb * (Eigen::Matrix3d::Identity() - d * d.transpose()) / len;
      Eigen::Matrix3d skew;
      skew << 0, -rx[2], rx[1], rx[2], 0, -rx[0], -rx[1], rx[0], 0;
      Eigen::Matrix<double, 3, 6> j;
      // A small rotation w applied on the left moves R·x by w × R·x = −[R·x]ₓ·w, hence the rotated
      // point before translation in `skew` and the minus sign.
      j.leftCols<3>() = jp * (-skew);
      j.rightCols<3>() = jp;
      jtj_sum += j.transpose() * j;
      jtr_sum += j.transpose() * r;
    }
    orvane_core_base::numeric::SquareMatrix<6> jtj{};
    std::array<double, 6> jtr{};
    for (std::size_t a = 0; a < 6; ++a) {
      jtr[a] = jtr_sum(static_cast<int>(a));
      for (std::size_t c = 0; c < 6; ++c) jtj[a][c] = jtj_sum(static_cast<int>(a), static_cast<int>(c));
    }
    if (usable == 0) break;
    // One or two inliers give at most rank 2 or 4 for six unknowns, so the normal matrix is
    // singular without this small diagonal term.
    for (std::size_t a = 0; a < 6; ++a) jtj[a][a] += 1e-12;
    const auto delta = orvane_core_base::numeric::lu_solve<6>(jtj, jtr);
    if (!delta) break;
    const Eigen::Vector3d dw{(*delta)[0], (*delta)[1], (*delta)[2]};
    const Eigen::Vector3d dt{(*delta)[3], (*delta)[4], (*delta)[5]};
    RotQuaternion dq;
    // Compares the squared half angle with 2^-104, a half angle of 2^-52; below that `dq` stays as
    // constructed and the division by `angle` is avoided.
    if ((dw / 2.0).squaredNorm() > 0x1p-104) {
      const double angle = dw.norm();
      // The axis is negated because a Gauss-Newton step subtracts the solution, just as `dt` is
      // subtracted from the translation.
      const Eigen::Vector3d axis = -dw / angle;
      const double s = std::sin(angle / 2.0);
      dq = RotQuaternion::unnormalized(std::cos(angle / 2.0), s * axis(0), s * axis(1), s * axis(2));
    }
    // Multiplied on the left to match the perturbation in the Jacobian. The translation is not
    // turned by `dq`, since the Jacobian treats it as independent of the rotation.
    pose.rotation = dq * pose.rotation;
    pose.translation = test::sub(pose.translation, Vec3{dt(0), dt(1), dt(2)});
    if (dw.norm() < 1e-12 && dt.norm() < 1e-12) break;
  }
  return pose;
}

TEST(LocalOptimize, GivesTheBitsOfTheOneByOneFitForEveryInlierCount) {
  Scene sc = scene(30, 0.0, 21);
  sc.points[6] = {NAN, NAN, NAN};  // no distance: left out of the sums
  const auto start_q = *RotQuaternion::from_axis_angle({0.2, 1, 0.1}, 0.03) * sc.q;
  const CameraPose start{start_q, test::add(sc.t, Vec3{0.02, -0.01, 0.03})};
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 30u})
    for (std::size_t first : {0u, 3u}) {
      std::vector<std::size_t> inliers;
      // The end is clamped to the scene: starting at 3, a count of 30 yields the 27 indices 3 to
      // 29.
      for (std::size_t i = first; i < std::min<std::size_t>(first + n, 30); ++i) inliers.push_back(i);
      const CameraPose got = local_optimize(start, sc.bearings, sc.points, inliers);
      const CameraPose want = reference_local_optimize(start, sc.bearings, sc.points, inliers);
      const double a[7] = {got.rotation.w, got.rotation.x, got.rotation.y, got.rotation.z,
                           got.translation[0], got.translation[1], got.translation[2]};
      const double b[7] = {want.rotation.w, want.rotation.x, want.rotation.y, want.rotation.z,
                           want.translation[0], want.translation[1], want.translation[2]};
      // Compares bytes, so even a zero of the other sign fails, which == on doubles would let
      // through.
      EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << n << " " << first;
      // Closeness to the truth is asked only of the full set; one or two inliers do not determine
      // a pose.
      if (n == 30 && first == 0) {
        EXPECT_TRUE(near_pose(got, sc.q, sc.t, 1e-9));
      }
    }
}

TEST(P3P, NoiseFreeSolutionsContainTheTruth) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    const Scene sc = scene(3, 0.0, seed);
    const auto poses = p3p_solve({sc.bearings[0], sc.bearings[1], sc.bearings[2]},
                                 {sc.points[0], sc.points[1], sc.points[2]});
    ASSERT_LE(poses.size(), 4u);
    bool found = false;
    // Three points can fit several poses equally well, so it is enough that one of the solutions
    // is the true one.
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
  // Four pixels at a focal length of 1000 pixels, about 0.004 rad.
  o.max_angular_error = std::atan(4.0 / 1000.0);
  const auto est = estimate_absolute_pose(sc.bearings, sc.points, o);
  ASSERT_TRUE(est);
  EXPECT_LT((est->rotation.inverse() * sc.q).angle(), 1e-6);
  EXPECT_LT(test::length(test::sub(est->translation, sc.t)), 1e-6);
  // Exact equality also requires that none of the 60 random bearings falls within the bound by
  // chance, which depends on the scene seed.
  EXPECT_EQ(est->inliers, sc.truth);
  // The same options, including the seed, must reproduce the result exactly, hence no tolerance.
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
  // One more than the 50 correspondences, so even a perfect pose is refused.
  o.min_inliers = 51;
  EXPECT_FALSE(estimate_absolute_pose(sc.bearings, sc.points, o));
  // Lowered so that the next two refusals come from having two correspondences and from unequal
  // lengths, not from the inlier minimum.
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
