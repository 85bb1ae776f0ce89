/*
 * Exercises curve plotting, its search and refinement steps, the batch version and the matrix
 * functions on camera layouts simple enough to work out by hand. Pinhole pairs yield straight
 * curves with known end points, while a fisheye second camera yields bent ones that force
 * subdivision. Cameras placed by pose_at without rotation look along −Z. The matrix tests instead
 * build projections from plain K, R and t, where positive z is in front.
 */
#include "orvane_core/camera/epipolar_curve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "orvane_core_base/geometry/primitives/rotation.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::epipolar {
namespace {

using namespace orvane_core_base::geometry::vec_ops;
using orvane_core_base::geometry::RotQuaternion;
using intrinsics::CameraModel;

// With the principal point at the image centre, pixel (320, 240) looks straight along −Z, which
// keeps the expected values below simple.
const CameraIntrinsics kPinhole{CameraModel::Pinhole{500, 500, 320, 240}, 640, 480};
const CameraIntrinsics kFisheye{CameraModel::OpenCvFisheye{200, 200, 320, 240, 0.1, -0.02, 0, 0}, 640, 480};

// World-to-camera pose of a camera at `centre` with world-to-camera rotation r.
RigidTransform pose_at(const Vec3& centre, const Mat3& r = orvane_core_base::geometry::mat3_identity()) {
  // The translation −r·centre makes r·centre + t zero, so the camera centre lands on the origin of
  // its own frame.
  return {RotQuaternion::from_rotation_matrix(r), -orvane_core_base::geometry::mul(r, centre)};
}

// Same half-open bounds as EpipolarSearch::visible_pixel, so a vertex exactly at the width counts
// as outside.
bool inside(const Vec2& p, const CameraIntrinsics& c) {
  return p[0] >= 0 && p[0] < c.width && p[1] >= 0 && p[1] < c.height;
}

TEST(EpipolarCurve, CamerasSharingACentreGiveNothing) {
  const RigidTransform a = pose_at({1, 2, 3});
  // Only the rotation differs from a, which shows that the early return depends on the centres
  // alone.
  const RigidTransform b = pose_at({1, 2, 3}, orvane_core_base::geometry::axis_angle_to_rotation_matrix({0, 1, 0}, 0.2));
  for (const Vec2 p : {Vec2{320, 240}, Vec2{10, 400}})
    EXPECT_TRUE(plot_epipolar_curve(p, kPinhole, a, kFisheye, b, 5.0).empty());
}

TEST(EpipolarCurve, PinholeCurveIsTheLineThroughTheTrueProjection) {
  const RigidTransform pose1 = pose_at({0, 0, 0});
  const RigidTransform pose2 =
      pose_at({0.5, 0.1, 0}, orvane_core_base::geometry::axis_angle_to_rotation_matrix({0, 1, 0}, -0.1));
  // About 5.01 from camera 1, so the anchor of 5 starts the search next to the true point.
  const Vec3 x{0.3, -0.2, -5};
  const Vec2 p1 = *kPinhole.ray_to_pixel(pose1.transform_point(x));
  const Vec2 p2 = *kPinhole.ray_to_pixel(pose2.transform_point(x));
  const auto curve = plot_epipolar_curve(p1, kPinhole, pose1, kPinhole, pose2, 5.0);
  // A straight curve has practically no chord error, so nothing is inserted between the two ends.
  ASSERT_EQ(curve.size(), 2u);
  for (const Vec2& v : curve) EXPECT_TRUE(inside(v, kPinhole));
  const Vec2 c{curve[1][0] - curve[0][0], curve[1][1] - curve[0][1]};
  const Vec2 m{p2[0] - curve[0][0], p2[1] - curve[0][1]};
  // The cross product over the chord length is the signed distance, in pixels, of the true
  // projection from the curve.
  EXPECT_NEAR((c[0] * m[1] - c[1] * m[0]) / std::hypot(c[0], c[1]), 0.0, 1e-6);
  EXPECT_GT(c[0] * m[0] + c[1] * m[1], 0.0);  // between the ends, near to far
  EXPECT_LT(m[0] * m[0] + m[1] * m[1], c[0] * c[0] + c[1] * c[1]);

  // An anchor of 0 or NaN seeds the search at 1e-12.
  const auto tiny = plot_epipolar_curve(p1, kPinhole, pose1, kPinhole, pose2, 1e-12);
  // Every one of these calls starts from the same log range and then repeats the same arithmetic,
  // so exact equality is expected.
  EXPECT_EQ(plot_epipolar_curve(p1, kPinhole, pose1, kPinhole, pose2, 0.0), tiny);
  EXPECT_EQ(plot_epipolar_curve(p1, kPinhole, pose1, kPinhole, pose2, NAN), tiny);
}

TEST(EpipolarCurve, RayBehindTheSecondCameraGivesNothing) {
  // Camera 2 looks along +Z; the ray of camera 1's centre pixel runs along −Z, away from it.
  const RigidTransform pose1 = pose_at({0, 0, 0});
  // The half turn about Y reverses the viewing direction. A point at range λ on the ray gets z =
  // +λ in camera 2, so the seed and all 48 further tries are rejected.
  const RigidTransform pose2 =
      pose_at({1, 0, 0}, orvane_core_base::geometry::axis_angle_to_rotation_matrix({0, 1, 0}, std::numbers::pi));
  EXPECT_TRUE(plot_epipolar_curve({320, 240}, kPinhole, pose1, kPinhole, pose2, 3.0).empty());
}

TEST(EpipolarCurve, FisheyeCurvesBendInsideTheImage) {
  // Camera 1's centre is behind camera 2, so the visible stretch starts at a finite range.
  const RigidTransform pose1 = pose_at({0, 0, 0});
  // Seen from camera 2 at z = −1, the centre of camera 1 has z = +1, which is behind it.
  const RigidTransform pose2 = pose_at({1.0, 0.3, -1.0});
  for (const Vec2 p1 : {Vec2{100, 100}, Vec2{500, 300}, Vec2{600, 50}}) {
    const auto curve = plot_epipolar_curve(p1, kPinhole, pose1, kFisheye, pose2, 3.0);
    // More than the two end vertices means that at least one gap exceeded the default half-pixel
    // tolerance.
    ASSERT_GT(curve.size(), 2u);
    EXPECT_LE(curve.size(), 256u);
    for (const Vec2& v : curve) EXPECT_TRUE(inside(v, kFisheye));
  }
  // A tighter tolerance needs more vertices.
  const auto loose = plot_epipolar_curve({100, 100}, kPinhole, pose1, kFisheye, pose2, 3.0, {2.0, 256});
  const auto tight = plot_epipolar_curve({100, 100}, kPinhole, pose1, kFisheye, pose2, 3.0, {0.05, 256});
  // Both calls share the limit of 256, so the tolerance is the only difference between them.
  EXPECT_LT(loose.size(), tight.size());
  // Vertex limits.
  for (std::uint32_t n : {0u, 1u, 2u})
    EXPECT_LE(plot_epipolar_curve({100, 100}, kPinhole, pose1, kFisheye, pose2, 3.0, {0.5, n}).size(), 2u);
  // A negative tolerance counts as 0. A bent curve then keeps offering gaps with some error, so
  // only the vertex limit stops the splitting and the count is exact.
  EXPECT_EQ(plot_epipolar_curve({100, 100}, kPinhole, pose1, kFisheye, pose2, 3.0, {-1.0, 10}).size(), 10u);
  // A NaN tolerance takes the same path as a negative one.
  EXPECT_EQ(plot_epipolar_curve({100, 100}, kPinhole, pose1, kFisheye, pose2, 3.0, {NAN, 12}).size(), 12u);
}

TEST(EpipolarCurve, SearchStepsFollowTheVisibleStretch) {
  // Camera 2 beside camera 1, both looking along −Z: the ray from the image centre is visible from
  // some range on and stays visible to infinity.
  const RigidTransform pose2 = pose_at({1, 0, 0});
  // Built by hand with the ray of the centre pixel. A point at range λ projects to u = 320 − 500/λ
  // and v = 240, which gives every number used below. The search keeps a pointer to the camera, so
  // the camera has to outlive it.
  const EpipolarSearch search{{0, 0, 0}, {0, 0, -1}, pose2, &kPinhole, 640, 480};
  // u = 320 − 1000 = −680.
  EXPECT_FALSE(search.visible_pixel(0.5));  // left of image 2 at x = −500/0.5·… outside
  // u = 320 − 50 = 270.
  EXPECT_TRUE(search.visible_pixel(10.0));
  // The near end is at range 500/320 (pixel u = 320 − 500·1/λ reaches 0).
  const double s_near = bisect_boundary(search, std::log(10.0), -0.6931471805599453);
  // The relative margin of 0.0011 is a little wider than the log resolution of 0.001 at which the
  // bisection stops.
  EXPECT_NEAR(std::exp(s_near), 500.0 / 320.0, 500.0 / 320.0 * 0.0011);
  // Had the hidden side of the bracket been returned, this would fail.
  EXPECT_TRUE(search.visible_pixel(std::exp(s_near)));
  const double s_far = bisect_boundary(search, std::log(10.0), 0.6931471805599453);
  // No hidden range is met on the way out, so the march uses all its 24 steps and returns the last
  // one without bisecting.
  EXPECT_DOUBLE_EQ(s_far, std::log(10.0) + 24 * 0.6931471805599453);

  // The pixels are u = 70 at range 2 and u = 257.5 at range 8.
  const CurveVertex a{1.0 / 2, *search.visible_pixel(2)}, b{1.0 / 8, *search.visible_pixel(8)};
  const GapRecord g = eval_gap(search, a, b);
  EXPECT_TRUE(g.valid);
  EXPECT_DOUBLE_EQ(g.inv_range, (0.5 + 0.125) / 2);
  // The midpoint at range 3.2 projects to u = 163.75 in the same row as both ends.
  EXPECT_NEAR(g.error, 0.0, 1e-12);                                           // on a straight line
  // The mean inverse range is 2.5, so u = 320 − 1250 = −930 lies outside the image. The pixels of
  // the two vertices play no part in that decision.
  const GapRecord hidden = eval_gap(search, {1.0, a.pixel}, {4.0, b.pixel});  // midpoint range 0.4
  EXPECT_FALSE(hidden.valid);
  EXPECT_EQ(hidden.error, 0.0);
  // With no error above the tolerance, the two end pixels come back unchanged.
  EXPECT_EQ(subdivide_worst_first(search, a, b, {}), (std::vector<Vec2>{a.pixel, b.pixel}));
}

TEST(EpipolarCurvesBatch, KeepsInputOrder) {
  const RigidTransform pose1 = pose_at({0, 0, 0});
  const RigidTransform pose2 = pose_at({1.0, 0.3, 0.2});
  // Two empty lists have equal lengths, so they satisfy the contract and give an empty result.
  EXPECT_TRUE(plot_epipolar_curves_batch({}, {}, kPinhole, pose1, kFisheye, pose2).empty());

  // Turned half round, so that the rays of camera 1 run away from it.
  const RigidTransform back =
      pose_at({1, 0, 0}, orvane_core_base::geometry::axis_angle_to_rotation_matrix({0, 1, 0}, std::numbers::pi));
  const std::vector<Vec2> pts{{320, 240}, {100, 100}, {500, 300}};
  const std::vector<double> anchors{3, 3, 3};
  const auto curves = plot_epipolar_curves_batch(pts, anchors, kPinhole, pose1, kFisheye, pose2);
  ASSERT_EQ(curves.size(), 3u);
  // The batch runs the same function for each pixel, so its curves must match the single calls
  // exactly, whatever order the tasks finish in.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(curves[i], plot_epipolar_curve(pts[i], kPinhole, pose1, kFisheye, pose2, 3.0));

  const auto with_empty = plot_epipolar_curves_batch(pts, anchors, kPinhole, pose1, kPinhole, back);
  // A pixel without a curve still keeps its slot, so results can be matched to points by index.
  ASSERT_EQ(with_empty.size(), 3u);
  EXPECT_TRUE(with_empty[0].empty());

  try {
    // Three points with two anchors.
    plot_epipolar_curves_batch(pts, std::vector<double>{1, 2}, kPinhole, pose1, kFisheye, pose2);
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    // The text is compared word for word, so rewording the check in plot_epipolar_curves_batch
    // means changing it here too.
    EXPECT_STREQ(e.what(), "points1 and anchor_depths must have the same length");
  }
}

TEST(FundamentalMatrix, ProjectedPointsSatisfyTheEpipolarConstraint) {
  // The small skew term makes the full 3×3 inverse matter, not just its diagonal and last column.
  const Mat3 k1{{{520, 0.5, 310}, {0, 510, 250}, {0, 0, 1}}};
  const Mat3 k2{{{480, 0, 330}, {0, 490, 235}, {0, 0, 1}}};
  const Mat3 r1 = orvane_core_base::geometry::axis_angle_to_rotation_matrix({0.0, 0.6, 0.8}, 0.3);
  const Mat3 r2 = orvane_core_base::geometry::axis_angle_to_rotation_matrix({0.6, 0.0, 0.8}, -0.4);
  const Vec3 t1{0.1, -0.2, 0.3}, t2{-1.0, 0.2, 0.5};
  const auto f = compute_fundamental_matrix(k1, r1, t1, k2, r2, t2);
  ASSERT_TRUE(f);
  for (const Vec3& x : {Vec3{0.3, 0.2, 5}, Vec3{-1, 2, 7}, Vec3{2, -1, 4}, Vec3{0, 0, 10}}) {
    // Homogeneous pixels are left undivided by z, as the constraint holds at any scale.
    const Vec3 x1 = orvane_core_base::geometry::mul(k1, orvane_core_base::geometry::mul(r1, x) + t1);
    const Vec3 x2 = orvane_core_base::geometry::mul(k2, orvane_core_base::geometry::mul(r2, x) + t2);
    const double residual = orvane_core_base::geometry::dot(x2, orvane_core_base::geometry::mul(*f, x1));
    // Dividing by both lengths removes the scale of the pixel vectors, which makes so tight a
    // bound workable.
    EXPECT_NEAR(residual / (orvane_core_base::geometry::norm(x1) * orvane_core_base::geometry::norm(x2)), 0.0, 1e-14);
  }

  // Identity intrinsics, R1 = R2 = I, t1 = 0: F is [t2]ₓ.
  const Mat3 id = orvane_core_base::geometry::mat3_identity();
  // Written out for t2 = (−1, 0.2, 0.5). With identity inputs no rounding enters, so exact
  // comparison works.
  const Mat3 tx{{{0, -0.5, 0.2}, {0.5, 0, 1.0}, {-0.2, -1.0, 0}}};
  EXPECT_EQ(*compute_fundamental_matrix(id, id, {0, 0, 0}, id, id, t2), tx);

  Mat3 singular = k2;
  // Together with the next line this leaves the first column all zero, so the determinant is
  // exactly 0 and not merely small.
  singular[0][0] = 0;
  singular[0][1] = 0;  // a zero focal length with no skew: det 0
  // Each position is tried in turn, because the two inverses are checked separately.
  EXPECT_FALSE(compute_fundamental_matrix(k1, r1, t1, singular, r2, t2));
  EXPECT_FALSE(compute_fundamental_matrix(singular, r1, t1, k2, r2, t2));
}

TEST(EpipolePair, ProjectsTheOtherCentreOrIsAbsentAtInfinity) {
  const Mat3 k{{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}};
  const Mat3 id = orvane_core_base::geometry::mat3_identity();
  // Camera 2 mostly ahead of camera 1: finite epipoles.
  const Mat3 r2 = orvane_core_base::geometry::axis_angle_to_rotation_matrix({0, 1, 0}, 0.1);
  const Vec3 c2{0.3, 0.1, 2.0};
  const Vec3 t2 = -orvane_core_base::geometry::mul(r2, c2);
  const auto f = compute_fundamental_matrix(k, id, {0, 0, 0}, k, r2, t2);
  const auto e = compute_epipole_pair(*f);
  ASSERT_TRUE(e);
  // k·c2 = (790, 530, 2), so the epipole in image 1 is at (395, 265).
  const Vec3 h1 = orvane_core_base::geometry::mul(k, c2);                                     // centre 2 seen by camera 1
  // The world origin is the centre of camera 1, so the rotated term vanishes and this is k·t2.
  const Vec3 h2 = orvane_core_base::geometry::mul(k, orvane_core_base::geometry::mul(r2, Vec3{0, 0, 0}) + t2);  // centre 1 seen by camera 2
  EXPECT_NEAR(e->first[0], h1[0] / h1[2], 1e-6);
  EXPECT_NEAR(e->first[1], h1[1] / h1[2], 1e-6);
  EXPECT_NEAR(e->second[0], h2[0] / h2[2], 1e-6);
  EXPECT_NEAR(e->second[1], h2[1] / h2[2], 1e-6);

  // A pure sideways shift puts each centre in the other camera's image plane direction, with z =
  // 0, so both epipoles are at infinity.
  const auto sideways = compute_fundamental_matrix(k, id, {0, 0, 0}, k, id, {-1, 0, 0});
  EXPECT_FALSE(compute_epipole_pair(*sideways));
}

}  // namespace
}  // namespace orvane_core::camera::epipolar
