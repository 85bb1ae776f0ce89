/*
 * Checks patch frames, boundary points, facing and ray-plane meetings against values worked out by
 * hand, then projects patches built from a keypoint shape back to pixels and compares the shapes.
 * Cameras look along −z, so with an unmoved pose a patch in front has negative z. Most tests share
 * one pinhole camera whose rays are easy to compute.
 */
#include "orvane_core/camera/oriented_patch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/camera_test_models.hpp"

namespace orvane_core::camera::oriented_patch {
namespace {

using namespace orvane_core_base::geometry::vec_ops;
using camera::intrinsics::CameraIntrinsics;
using camera::intrinsics::CameraModel;
using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;
using orvane_core_base::geometry::RotQuaternion;

void expect_vec_near(const Vec3& a, const Vec3& b, double tol = 1e-12) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

// Pixel (450, 300) gives x = (450 − 400) / 500 = 0.1, hence the ray (0.1, 0, −1); the principal
// point (400, 300) gives (0, 0, −1).
CameraIntrinsics pinhole() { return {CameraModel::Pinhole{500, 500, 400, 300}, 800, 600}; }

TEST(OrientedPatchTest, CenterNormalFrames) {
  struct Case {
    // v_axis is written up to scale, and the loop normalizes it before comparing; unit_normal is
    // compared as it stands.
    Vec3 normal, up;
    Vec3 unit_normal, v_axis;
  };
  // In the last row n is (0, 0.6, 0.8), and the hint less 0.6·n is (0, 0.64, −0.48), which
  // normalizes to (0, 0.8, −0.6). Dividing both entries by 0.6 leaves that direction unchanged.
  const Case cases[] = {
      {{0, 0, 1}, {0, 1, 0}, {0, 0, 1}, {0, 1, 0}},
      {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 0}},      // zero normal: +z
      {{0, 0, 3}, {0, 0, 5}, {0, 0, 1}, {1, 0, 0}},      // hint along the normal: x axis
      {{2, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}},      // |n.x| ≥ 0.9: y axis
      {{0, 0, 1}, {0, 0, 0}, {0, 0, 1}, {1, 0, 0}},      // zero hint
      {{0, 3, 4}, {0, 1, 0}, {0, 0.6, 0.8}, {0, 0.64 / 0.6, -0.48 / 0.6}},
  };
  for (const Case& c : cases) {
    const OrientedPatch p = OrientedPatch::from_center_normal({1, 2, 3}, c.normal, c.up, {0.5, 0.25});
    SCOPED_TRACE(::testing::Message() << c.normal[0] << "," << c.normal[1] << "," << c.normal[2]);
    EXPECT_EQ(p.w, 1.0);
    EXPECT_EQ(p.center, (Vec3{1, 2, 3}));
    EXPECT_EQ(p.half_extent, (Vec2d{0.5, 0.25}));
    expect_vec_near(p.normal(), c.unit_normal);
    // normal() rescales its result, so only the raw cross product shows that the axes are
    // perpendicular as well as in the right order.
    expect_vec_near(cross(p.u_axis, p.v_axis), c.unit_normal);
    EXPECT_NEAR(norm(p.u_axis), 1.0, 1e-12);
    EXPECT_NEAR(norm(p.v_axis), 1.0, 1e-12);
    const Vec3 v = c.v_axis;
    expect_vec_near(p.v_axis, (1.0 / norm(v)) * v, 1e-12);
  }
  const OrientedPatch p = OrientedPatch::from_center_normal({0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 1});
  expect_vec_near(p.u_axis, {1, 0, 0});
}

TEST(OrientedPatchTest, InfinityDirectionAndCorners) {
  const OrientedPatch p = OrientedPatch::from_infinity_direction({0, 0, -5}, {0, 1, 0}, {0.1, 0.1});
  EXPECT_EQ(p.center, (Vec3{0, 0, -5}));
  EXPECT_EQ(p.w, 0.0);
  expect_vec_near(p.normal(), {0, 0, 1});
  const Vec4 c = p.corner_homogeneous(1, 1);
  EXPECT_EQ(c[3], 0.0);
  // The frame here is u = (1, 0, 0), v = (0, 1, 0), so corner (1, 1) adds 0.1 to x and to y of the
  // direction.
  EXPECT_NEAR(c[0], 0.1, 1e-15);
  EXPECT_NEAR(c[1], 0.1, 1e-15);
  // A patch at infinity faces every camera; a NaN weight counts as finite.
  RigidTransform behind;
  // With no rotation the camera centre is at (0, 0, −100), behind a finite patch at z = −5 whose
  // normal is +z. The true result therefore comes from the weight alone.
  behind.translation = {0, 0, 100};
  EXPECT_TRUE(p.is_front_facing(behind));
  OrientedPatch nan_w = p;
  nan_w.w = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(nan_w.at_infinity());
}

TEST(OrientedPatchTest, Boundary) {
  // Unequal half extents make swapped axes show up in the expected corners.
  const OrientedPatch p = OrientedPatch::from_center_normal({0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {2, 1});
  EXPECT_EQ(p.boundary(0), p.boundary(1));
  const auto four = p.boundary(1);
  ASSERT_EQ(four.size(), 4u);
  expect_vec_near(four[0], {-2, -1, 0});
  expect_vec_near(four[1], {2, -1, 0});
  expect_vec_near(four[2], {2, 1, 0});
  expect_vec_near(four[3], {-2, 1, 0});
  // Two samples per edge put the corners at even indices and the edge midpoints at odd ones: index
  // 1 is the middle of the bottom edge, index 3 the middle of the right edge.
  const auto eight = p.boundary(2);
  ASSERT_EQ(eight.size(), 8u);
  expect_vec_near(eight[0], {-2, -1, 0});
  expect_vec_near(eight[1], {0, -1, 0});
  expect_vec_near(eight[3], {2, 0, 0});
}

TEST(OrientedPatchTest, FrontFacing) {
  const OrientedPatch p = OrientedPatch::from_center_normal({0, 0, -5}, {0, 0, 1}, {0, 1, 0}, {1, 1});
  struct Case {
    Vec3 centre;
    bool front;
  };
  // The last centre lies in the patch's plane, where the dot product is exactly 0 and the strict
  // comparison says no.
  for (const Case& c : {Case{{0, 0, 0}, true}, Case{{0, 0, -10}, false}, Case{{3, 0, -5}, false}}) {
    RigidTransform pose;  // identity rotation: t = −C
    pose.translation = -c.centre;
    EXPECT_EQ(p.is_front_facing(pose), c.front) << c.centre[0] << "," << c.centre[2];
  }
}

TEST(OrientedPatchTest, KeypointPlaneOffset) {
  const RigidTransform identity;
  const CameraIntrinsics cam = pinhole();
  // Plane z = −10 facing the camera; the ray of the principal point meets it at the origin offset.
  const OrientedPatch ahead = OrientedPatch::from_center_normal({1, 0, -10}, {0, 0, 1}, {0, 1, 0}, {1, 1});
  // The ray reaches the plane at (0, 0, −10), and less the centre (1, 0, −10) this is (−1, 0, 0).
  const auto o = ahead.keypoint_plane_offset(cam, identity, {400, 300});
  ASSERT_TRUE(o);
  expect_vec_near(*o, {-1, 0, 0}, 1e-12);
  const auto anchored = ahead.anchored_at_keypoint(cam, identity, {400, 300});
  ASSERT_TRUE(anchored);
  expect_vec_near(anchored->center, {0, 0, -10});
  // Exact equality holds because anchoring copies the axes and moves the centre only.
  EXPECT_EQ(anchored->u_axis, ahead.u_axis);
  // Already on the ray: unchanged up to rounding.
  const auto same = anchored->anchored_at_keypoint(cam, identity, {400, 300});
  ASSERT_TRUE(same);
  expect_vec_near(same->center, anchored->center, 1e-12);
  // Ray parallel to the plane.
  const OrientedPatch side = OrientedPatch::from_center_normal({0, 0, -10}, {1, 0, 0}, {0, 1, 0}, {1, 1});
  EXPECT_FALSE(side.keypoint_plane_offset(cam, identity, {400, 300}));
  // Plane behind the camera: a perspective camera still meets it, a fisheye does not.
  const OrientedPatch behind = OrientedPatch::from_center_normal({0, 0, 10}, {0, 0, 1}, {0, 1, 0}, {1, 1});
  // The plane z = 10 is met at λ = −10. That is accepted for a perspective camera, while the
  // fisheye below requires λ > 0.
  EXPECT_TRUE(behind.keypoint_plane_offset(cam, identity, {400, 300}));
  const CameraIntrinsics fisheye{CameraModel::EquidistantFisheye{400, 400, 300}, 800, 600};
  EXPECT_FALSE(behind.keypoint_plane_offset(fisheye, identity, {400, 300}));
  EXPECT_TRUE(ahead.keypoint_plane_offset(fisheye, identity, {400, 300}));
  // At infinity: the offset lies on the tangent plane at the tip of the direction, translation ignored.
  const OrientedPatch inf = OrientedPatch::from_infinity_direction({0, 0, -2}, {0, 1, 0}, {0.1, 0.1});
  RigidTransform moved;
  moved.translation = {5, 5, 5};
  // Splitting the ray over center (0, 0, −2), u and v gives weights 0.5, 0.1 and 0, so the offset
  // is 0.1 / 0.5 = 0.2 along u. The pose's translation is not used for a patch at infinity.
  const auto oi = inf.keypoint_plane_offset(cam, moved, {400 + 50, 300});  // ray (0.1, 0, −1)
  ASSERT_TRUE(oi);
  expect_vec_near(*oi, {0.2, 0, 0}, 1e-12);
  const auto ai = inf.anchored_at_keypoint(cam, moved, {450, 300});
  ASSERT_TRUE(ai);
  // The shifted direction (0.2, 0, −2) is parallel to the ray (0.1, 0, −1), so at unit length it
  // equals the ray divided by √1.01.
  expect_vec_near(ai->center, (1.0 / std::sqrt(1.01)) * Vec3{0.1, 0, -1}, 1e-12);
  EXPECT_EQ(ai->w, 0.0);
}

// The keypoint shape a patch frame shows: pixel offsets of the two half-axis tips from the anchor.
AffineShape shape_of(const OrientedPatch& p, const CameraIntrinsics& cam, const RigidTransform& pose) {
  // Column 0 holds the offset of the u tip and column 1 that of the v tip, the layout
  // from_affine_shape_at_depth takes. The weight is fixed at 1.0, so this applies to finite
  // patches.
  const auto c = cam.project_homogeneous(pose, p.center, 1.0);
  const auto a = cam.project_homogeneous(pose, p.center + p.half_extent[0] * p.u_axis, 1.0);
  const auto b = cam.project_homogeneous(pose, p.center + p.half_extent[1] * p.v_axis, 1.0);
  EXPECT_TRUE(c && a && b);
  return {{{(*a)[0] - (*c)[0], (*b)[0] - (*c)[0]}, {(*a)[1] - (*c)[1], (*b)[1] - (*c)[1]}}};
}

// Builds a patch from a shape and reads the shape back through the same camera and pose, so no
// expected 3D values are needed. What comes back differs from the input only where the patch had
// to be flipped to face the camera.
TEST(OrientedPatchTest, AffineShapeRoundTrip) {
  const auto cameras = camera::testing::moderate_cameras();
  RigidTransform pose;
  pose.rotation = RotQuaternion(0.98, 0.1, -0.15, 0.05);
  pose.translation = {0.3, -0.2, 1.0};
  struct Case {
    AffineShape shape;
    AffineShape back;
    double tol;  // the negated tip leaves the tip's ray, so it comes back only to first order
  };
  // The determinants are 3·(−2) − 1·0.5 = −6.5 and 2·2 − (−1)·1 = 5. The second triggers the flip
  // of v, which turns its column (−1, 2) into (1, −2).
  const Case cases[] = {
      {{{{3, 1}, {0.5, -2}}}, {{{3, 1}, {0.5, -2}}}, 1e-6},     // negative determinant: itself
      {{{{2, -1}, {1, 2}}}, {{{2, 1}, {1, -2}}}, 2e-3},         // .sift rotation: second column negated
  };
  for (int model : {0, 4, 12}) {
    const CameraIntrinsics& cam = cameras[model];
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "model " << model << " a11 " << c.shape[0][0]);
      const auto p = OrientedPatch::from_affine_shape_at_depth(cam, pose, {420, 310}, c.shape, 7.0);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->w, 1.0);
      EXPECT_TRUE(p->is_front_facing(pose));
      // depth is the straight distance from the camera centre, not a z coordinate.
      EXPECT_NEAR(norm(p->center - pose.inverse_translation_origin()), 7.0, 1e-9);
      const AffineShape back = shape_of(*p, cam, pose);
      // Column 0 keeps the tight tolerance in both cases because the flip negates only v.
      for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 2; ++k) EXPECT_NEAR(back[r][k], c.back[r][k], k == 0 ? 1e-6 : c.tol);
    }
  }
  const CameraIntrinsics cam = pinhole();
  const AffineShape shape{{{2, -1}, {1, 2}}};
  // Zero, negative and NaN fail the test depth > 0; infinity passes it and is stopped by the
  // finiteness test.
  for (double depth : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_FALSE(OrientedPatch::from_affine_shape_at_depth(cam, pose, {420, 310}, shape, depth)) << depth;
  // The second column is (0, 0), a half-axis of no length.
  EXPECT_FALSE(OrientedPatch::from_affine_shape_at_depth(cam, pose, {420, 310}, {{{2, 0}, {1, 0}}}, 3.0));
}

}  // namespace
}  // namespace orvane_core::camera::oriented_patch
