/*
 * Checks the pose refinement functions against independent answers: a full sort for quantiles, a
 * plain scalar Levenberg-Marquardt fit for lm_fit, and per-point projection for the residual
 * norms. Seeded synthetic scenes supply a known pose, its 3D points and their pixels, some of them
 * shifted to act as outliers. The fit and residual tests compare raw bytes, so the order of
 * floating-point operations is part of what they pin down. The remaining tests use tolerances, or
 * cover empty input, short subsets and refused arguments.
 */
#include "orvane_core/geometry/pose_refine/pose_refine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/camera/camera_test_models.hpp"
#include "orvane_core/geometry/test_scene.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/lu.hpp"

namespace orvane_core::geometry::pose_refine {
namespace {

using orvane_core_base::geometry::RotQuaternion;
using test::Stream;

TEST(Quantile, InterpolatesAndRefusesBadFractions) {
  const std::vector<double> v{4, 1, 3, 2};
  // Sorted, the values are 1, 2, 3, 4 and the position is 0.5 · 3 = 1.5, halfway between 2 and 3.
  EXPECT_EQ(quantile(v, 0.5), 2.5);
  EXPECT_EQ(quantile(v, 0.0), 1.0);
  EXPECT_EQ(quantile(v, 1.0), 4.0);
  EXPECT_EQ(quantile(std::vector<double>{7}, 0.3), 7.0);
  EXPECT_EQ(quantile({}, 0.5), 0.0);
  EXPECT_EQ(quantile(std::vector<double>{NAN, 2, 1}, 0.5), 2.0);  // NaN sorts last
  EXPECT_THROW(quantile(v, 1.5), orvane::ContractViolation);
  EXPECT_THROW(quantile(v, NAN), orvane::ContractViolation);
}

TEST(Quantile, EqualsTheInterpolatedValueOfAFullSort) {
  Stream s(4);
  for (std::size_t n : {2u, 3u, 10u, 101u, 1000u}) {
    std::vector<double> v;
    for (std::size_t i = 0; i < n; ++i) {
      const double u = s.uniform(0, 1);
      // Values that are not NaN or 2.5 land on multiples of 1/8, so equal neighbours are common
      // and a selection that mishandles ties would show.
      v.push_back(u < 0.1 ? NAN : u < 0.3 ? 2.5 : std::round(u * 40) / 8);  // NaNs and many ties
    }
    std::vector<double> sorted = v;
    // Plain < is not a strict weak ordering once NaN is present, which std::sort requires; this
    // comparison puts NaN after every number and treats two NaNs as equal.
    std::sort(sorted.begin(), sorted.end(),
              [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
    for (double q : {0.0, 0.1, 0.25, 0.5, 0.6, 0.9, 1.0}) {
      const double pos = q * static_cast<double>(n - 1);
      const auto lo = static_cast<std::size_t>(std::floor(pos)),
                 hi = static_cast<std::size_t>(std::ceil(pos));
      // A whole-number position takes the element itself. Otherwise a NaN at the upper neighbour
      // makes the interpolated value NaN, which the check below accepts only when both sides are
      // NaN.
      const double want =
          lo == hi ? sorted[lo] : sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
      const double got = quantile(v, q);
      EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want)))
          << n << " " << q << " " << got << " " << want;
    }
  }
}

TEST(RotationVector, RoundTripKeepsTheRotationWithPositiveW) {
  // The input has w = −0.8. q and −q are the same rotation, so the result may come back with all
  // signs flipped, and the test measures the angle between the two instead of comparing
  // components.
  const auto q = orvane_core_base::geometry::RotQuaternion::unnormalized(-0.8, 0.36, 0.0, 0.48);
  const auto back = rotation_vector_to_quaternion(quaternion_to_rotation_vector(q));
  EXPECT_GE(back.w, 0.0);
  EXPECT_NEAR((back.inverse() * q).angle(), 0.0, 1e-12);
}

// One synthetic view: the true world-to-camera pose (q, t), world points, and the pixel seen for
// each point at the same index.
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
    // Points are drawn in the camera frame with z from −6 to −3, in front of a camera looking
    // along −Z, then carried to the world by the inverse pose q⁻¹(c − t).
    const Vec3 c{s.uniform(-1.5, 1.5), s.uniform(-1.2, 1.2), s.uniform(-6, -3)};
    sc.points.push_back(sc.q.inverse().rotate_vector(test::sub(c, sc.t)));
    Pixel px = *sc.cam.ray_to_pixel(c);
    // Outliers are the first entries, not random ones: 0.2 shifts indexes 0 to 19, each by at
    // least 30 pixels on both axes.
    if (static_cast<double>(i) < outliers * 100) px = {px[0] + s.uniform(30, 80), px[1] - s.uniform(30, 80)};
    sc.uv.push_back(px);
  }
  return sc;
}

// The fit written out point by point, one correspondence at a time, straight from its definition.
Pose6 reference_lm_fit(const camera::intrinsics::CameraIntrinsics& cam, std::span<const Pixel> uv,
                       std::span<const Vec3> points, std::span<const std::size_t> subset, const Pose6& pose,
                       bool analytic) {
  // Each point gives two equations and the pose has six unknowns, so fewer than three points leave
  // the pose untouched, without even a round trip through the quaternion.
  if (subset.size() < 3) return pose;
  RotQuaternion q = rotation_vector_to_quaternion({pose[0], pose[1], pose[2]});
  Vec3 t{pose[3], pose[4], pose[5]};
  double current = cost(cam, uv, points, subset, q, t);
  double lambda = 1e-3;
  for (int k = 1; k <= 30; ++k) {
    orvane_core_base::numeric::SquareMatrix<6> h{};
    std::array<double, 6> g{};
    for (std::size_t i : subset) {
      const Vec3 xr = q.rotate_vector(points[i]);
      const auto pj = project_with_jac(cam, test::add(xr, t), analytic);
      // A point that does not project adds nothing to the normal equations of this iteration.
      if (!pj) continue;
      const double r[2] = {pj->point[0] - uv[i][0], pj->point[1] - uv[i][1]};
      double j[2][6];
      for (int row = 0; row < 2; ++row) {
        const auto& jp = pj->jacobian[static_cast<std::size_t>(row)];
        // The first three columns are the derivative for a small rotation applied on the left of
        // q: d(ω × xr)/dω, chained with the projection Jacobian. The update below must therefore
        // multiply its increment from the left as well.
        j[row][0] = jp[1] * (-xr[2]) + jp[2] * xr[1];
        j[row][1] = jp[0] * xr[2] + jp[2] * (-xr[0]);
        j[row][2] = jp[0] * (-xr[1]) + jp[1] * xr[0];
        j[row][3] = jp[0];
        j[row][4] = jp[1];
        j[row][5] = jp[2];
      }
      for (int a = 0; a < 6; ++a) {
        g[static_cast<std::size_t>(a)] += j[0][a] * r[0] + j[1][a] * r[1];
        for (int b = 0; b < 6; ++b)
          h[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] +=
              j[0][a] * j[0][b] + j[1][a] * j[1][b];
      }
    }
    std::array<double, 6> d;
    // Damping scales with the diagonal of JᵀJ; the floor keeps a parameter that has no effect on
    // the residuals from leaving a zero on the diagonal.
    for (std::size_t a = 0; a < 6; ++a) d[a] = std::max(h[a][a], 1e-12);
    bool accepted = false, stop = false;
    // Only a step that strictly lowers the cost is taken. Each failure multiplies lambda by 4, a
    // success halves it, and twelve failures in a row end the fit with the last accepted pose.
    for (int attempt = 0; attempt < 12; ++attempt) {
      auto damped = h;
      std::array<double, 6> rhs;
      for (std::size_t a = 0; a < 6; ++a) {
        damped[a][a] += lambda * d[a];
        rhs[a] = -g[a];
      }
      const auto delta = orvane_core_base::numeric::lu_solve<6>(damped, rhs);
      if (!delta) {
        lambda *= 4.0;
        continue;
      }
      const RotQuaternion q2 = rotation_vector_to_quaternion({(*delta)[0], (*delta)[1], (*delta)[2]}) * q;
      const Vec3 t2{t[0] + (*delta)[3], t[1] + (*delta)[4], t[2] + (*delta)[5]};
      const double c2 = cost(cam, uv, points, subset, q2, t2);
      if (c2 < current) {
        q = q2, t = t2, current = c2;
        lambda = std::max(lambda / 2.0, 1e-12);
        accepted = true;
        break;
      }
      lambda *= 4.0;
      if (lambda > 1e12) {
        stop = true;
        break;
      }
    }
    if (!accepted || stop) break;
  }
  const Vec3 v = quaternion_to_rotation_vector(q);
  return {v[0], v[1], v[2], t[0], t[1], t[2]};
}

TEST(LmFit, GivesTheBitsOfThePointByPointFit) {
  // Every model, outliers, a point behind the camera, starts near and far, subsets with gaps.
  for (std::size_t model = 0; model < camera::testing::moderate_cameras().size(); ++model) {
    Scene sc = scene(model, 0.2, 30 + model);
    // Index 7 moves to z = +2, behind the camera. Being odd, it belongs to both subsets, so each
    // fit meets a point that does not project.
    sc.points[7] = sc.q.inverse().rotate_vector(test::sub(Vec3{0.1, 0.2, 2.0}, sc.t));
    // A probe point in front of the camera tells whether this model has an analytic Jacobian; the
    // reference must take the same branch or the bits would differ.
    const bool analytic = project_with_jac(sc.cam, {0.3, -0.2, -2.0}, true).has_value();
    std::vector<std::size_t> all(sc.points.size()), odd;
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    for (std::size_t i = 1; i < all.size(); i += 2) odd.push_back(i);
    const Vec3 v = quaternion_to_rotation_vector(sc.q);
    for (double shift : {0.0, 1e-3, 0.05}) {
      const Pose6 start{v[0] + shift, v[1] - shift, v[2], sc.t[0] + shift, sc.t[1], sc.t[2] - shift};
      for (const auto* subset : {&all, &odd}) {
        const Pose6 got = lm_fit(sc.cam, sc.uv, sc.points, *subset, start);
        const Pose6 want = reference_lm_fit(sc.cam, sc.uv, sc.points, *subset, start, analytic);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof got), 0) << sc.cam.model.name() << " " << shift;
      }
    }
  }
}

TEST(LmFit, PinholeLanesGiveTheBitsOfThePointByPointFitForEverySubsetLength) {
  // Subsets of every length modulo four, the point behind the camera in each lane position.
  for (std::size_t model : {0u, 1u}) {
    Scene sc = scene(model, 0.2, 50 + model);
    sc.points[7] = sc.q.inverse().rotate_vector(test::sub(Vec3{0.1, 0.2, 2.0}, sc.t));
    const Vec3 v = quaternion_to_rotation_vector(sc.q);
    const Pose6 start{v[0] + 1e-3, v[1], v[2] - 1e-3, sc.t[0], sc.t[1] + 1e-2, sc.t[2]};
    for (std::size_t len : {3u, 4u, 5u, 6u, 7u, 9u, 13u})
      for (std::size_t first = 4; first <= 7; ++first) {
        // Index 7 sits at position 7 − first, that is 3, 2, 1 or 0, except that length 3 starting
        // at 4 stops at index 6. The highest index is 19, so every pixel used is a shifted one and
        // the residuals stay large.
        std::vector<std::size_t> subset(len);
        for (std::size_t i = 0; i < len; ++i) subset[i] = first + i;
        const Pose6 got = lm_fit(sc.cam, sc.uv, sc.points, subset, start);
        const Pose6 want = reference_lm_fit(sc.cam, sc.uv, sc.points, subset, start, true);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof got), 0) << sc.cam.model.name() << " " << len;
      }
  }
}

TEST(ResidualNorms, EveryLaneGivesThePixelDistanceOrTheNoPixelValue) {
  for (std::size_t model : {0u, 1u, 2u}) {  // the two pinholes in lanes, a distorted model one by one
    Scene sc = scene(model, 0.2, 60 + model);
    sc.points[5] = sc.q.inverse().rotate_vector(test::sub(Vec3{0.1, 0.2, 2.0}, sc.t));  // behind
    // Squaring 1e300 overflows to infinity, whereas std::hypot returns about 1.41e300, so the
    // expected value is finite.
    sc.uv[9] = {1e300, -1e300};                                                     // past the inlined range
    // Starting at 0 to 3 moves indexes 5 and 9 through all four positions modulo 4; the lengths
    // cover empty input and leftovers after the last group of four.
    for (std::size_t first : {0u, 1u, 2u, 3u})
      for (std::size_t len : {0u, 1u, 3u, 4u, 6u, 9u, 13u}) {
        const auto uv = std::span<const Pixel>(sc.uv).subspan(first, len);
        const auto pts = std::span<const Vec3>(sc.points).subspan(first, len);
        const std::vector<double> got = residual_norms(sc.cam, uv, pts, sc.q, sc.t);
        ASSERT_EQ(got.size(), len);
        for (std::size_t i = 0; i < len; ++i) {
          const auto px = sc.cam.ray_to_pixel(test::add(sc.q.rotate_vector(pts[i]), sc.t));
          const double want = px ? std::hypot((*px)[0] - uv[i][0], (*px)[1] - uv[i][1]) : 1e6;
          EXPECT_EQ(std::memcmp(&got[i], &want, sizeof want), 0) << model << " " << first + i;
        }
      }
  }
}

TEST(RefineAbsolutePose, RecoversAPerturbedPoseThroughOutliers) {
  // With 30 % outliers, 70 points are exact. The fit keeps a fraction of 0.6, which is below 0.7,
  // so the kept points can all be exact ones and the pose can be recovered almost perfectly.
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
  // No correspondences: the start pose comes back with an inlier fraction of 0, its quaternion
  // turned from w = −1 to the equivalent w = 1.
  const RefinedPose none = refine_absolute_pose(sc.cam, {}, {}, q, {1, 2, 3}, 5, 0.6, 3.0);
  EXPECT_EQ(none.inlier_fraction, 0.0);
  EXPECT_EQ(none.rotation.w, 1.0);
  EXPECT_EQ(none.translation, (Vec3{1, 2, 3}));
  const Pose6 pose{0.1, 0, 0, 0, 0, 0};
  const std::vector<std::size_t> two{0, 1};
  EXPECT_EQ(lm_fit(sc.cam, sc.uv, sc.points, two, pose), pose);
  EXPECT_THROW(refine_absolute_pose(sc.cam, sc.uv, sc.points, q, {0, 0, 0}, 1, 1.5, 3.0), orvane::ContractViolation);
  // Both subset indexes are within the three points; the call is refused because the pixel and
  // point lists differ in length.
  EXPECT_THROW(cost(sc.cam, sc.uv, std::span(sc.points).first(3), two, q, {0, 0, 0}), orvane::ContractViolation);
}

TEST(ProjectWithJac, CentralDifferencesMatchTheAnalyticJacobian) {
  const auto cams = camera::testing::moderate_cameras();
  for (const auto& cam : cams) {
    const Vec3 p{0.3, -0.2, -2.0};
    // The third argument picks the analytic Jacobian when true and numeric differences when false;
    // the projected point itself must match ray_to_pixel exactly.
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
  // The camera centre has no projection, so there is no result to differentiate.
  EXPECT_FALSE(project_with_jac(cams[0], {0, 0, 0}, false));
}

}  // namespace
}  // namespace orvane_core::geometry::pose_refine
