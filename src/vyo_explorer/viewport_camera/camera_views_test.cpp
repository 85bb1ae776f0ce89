/*
 * Tests the camera moves together with the animation that carries them out and the righting step
 * that brings world up back to +Z. Most cases build a small reconstruction, ask for a pose or
 * start a move, run the animation past its end and then compare the camera with values worked out
 * separately in the test. Viewport bundles the state that the moves share, so one test can chain
 * several moves or view the same state through a locked and an unlocked motion. A tolerance of 0.0
 * marks values that must arrive exactly, not just closely.
 */
#include "vyo_explorer/viewport_camera/camera_views.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "vyo_explorer/viewport_camera/righting.hpp"

namespace vyo_explorer::viewer_3d {
namespace camera_views_tests {

using camera::ViewportCamera;
using orvane_core::camera::Camera;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;
using orvane_core::reconstruction::ZuvoImage;
using orvane_core::reconstruction::ZuvoReconstruction;

constexpr double kPi = std::numbers::pi;

void expect_near3(const Vec3& got, const Vec3& want, double tol) {
  EXPECT_NEAR(got[0], want[0], tol);
  EXPECT_NEAR(got[1], want[1], tol);
  EXPECT_NEAR(got[2], want[2], tol);
}

Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
double angle_between(const Vec3& a, const Vec3& b) {
  const double c = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (length(a) * length(b));
  // Rounding can push the cosine of nearly parallel vectors slightly past 1, and acos would then
  // give NaN, so it is clamped on both sides.
  return std::acos(std::min(1.0, std::max(-1.0, c)));
}

// The optional is dereferenced without a check, so this takes only axes for which from_axis_angle
// yields a rotation.
RotQuaternion about(const Vec3& axis, double angle) { return *RotQuaternion::from_axis_angle(axis, angle); }

// An image whose world-to-camera rotation is q and whose centre is c.
ZuvoImage posed_image(const std::string& name, std::uint32_t camera, const RotQuaternion& q, const Vec3& c) {
  ZuvoImage im;
  im.name = name;
  im.camera_index = camera;
  im.quaternion_wxyz = {q.w, q.x, q.y, q.z};
  // The stored translation is -q·c, which makes the centre c map to the camera's origin. The tests
  // can thus place images by where they stand.
  const Vec3 t = q.rotate_vector(c);
  im.translation_xyz = {-t[0], -t[1], -t[2]};
  return im;
}

// Three images: a wide pinhole at (1, 2, 3), a second pinhole turned 40° about world Y, and a fisheye.
// Only the first has a median depth.
ZuvoReconstruction three_images() {
  ZuvoReconstruction r;
  r.image_table.cameras.push_back(
      CameraIntrinsics{CameraModel{CameraModel::Pinhole{500.0, 500.0, 500.0, 250.0}}, 1000, 500});
  r.image_table.cameras.push_back(
      CameraIntrinsics{CameraModel{CameraModel::OpenCvFisheye{300.0, 300.0, 320.0, 240.0}}, 640, 480});
  const RotQuaternion q0 = about({1.0, 0.0, 0.0}, -1.2);  // looks roughly along +Y
  r.image_table.images.push_back(posed_image("shots/left\\a.jpg", 0, q0, {1.0, 2.0, 3.0}));
  // The 0.7 rad turn multiplies from the left, so it acts about the camera's own Y axis, after q0.
  // This image shares camera 0 with the first one.
  r.image_table.images.push_back(posed_image("b.jpg", 0, about({0.0, 1.0, 0.0}, 0.7) * q0, {4.0, 0.0, 1.0}));
  r.image_table.images.push_back(posed_image("c.jpg", 1, q0, {0.0, 0.0, 0.0}));
  orvane_zuvo_format::ImageDepthStats s;
  s.observed.median_z = 7.5;
  // A single entry for three images leaves the statistics shorter than the image table, so images
  // 1 and 2 take the branch for an index past the end.
  r.image_table.depth_statistics.images.push_back(s);
  return r;
}

// Rotation, translation and scale all differ from the identity, so a pose that leaves one out or
// applies it in the wrong frame misses the expected values.
Se3Transform display_transform() {
  Se3Transform t;
  t.rotation = about({0.0, 0.0, 1.0}, kPi / 2.0);
  t.translation = {10.0, 0.0, -1.0};
  t.scale = 2.0;
  return t;
}

// motion() hands out references into this object, so a ViewportMotion must not outlive it. Two
// motions from the same Viewport change the same camera, view and animation and differ only in
// their size and lock flag.
struct Viewport {
  ViewportCamera camera;
  std::optional<CameraView> view;
  CameraAnimation animation;
  ViewportMotion motion(ImVec2 px = {1600.0f, 900.0f}, bool locked = false) {
    return ViewportMotion{camera, view, animation, px, locked};
  }
  // Runs the animation to its end.
  AnimationFrame finish(double start) { return step_animation(animation, camera, view, start + 1.0); }
};

TEST(CameraAnimation, EasesWithSmoothstepAndEndsExactlyOnItsPose) {
  ViewportCamera cam;
  std::optional<CameraView> view;
  // Starts at time 10. The 0.05 s step below counts as a quarter of the way, so the whole run
  // takes 0.2 s and the second step at 10.25 lies past the end.
  CameraAnimation a = CameraAnimation::starting_from(cam, 10.0);
  a.to_position = {4.0, 0.0, 0.0};
  a.to_orientation = Camera::orientation_from_forward({1.0, 0.0, 0.0}, {0.0, 0.0, 1.0});
  a.to_distance = 1.0;
  a.to_fov = 1.0;
  a.to_up = {0.0, 1.0, 0.0};
  a.view_after = CameraView{RotQuaternion{}, 3, 4};
  a.flash_after = true;
  const Vec3 from = cam.camera.position;

  // A quarter of the way in time is 5/32 of the way in space: (3 − 2·¼)·¼² = 0.15625.
  auto f = step_animation(a, cam, view, 10.05);
  EXPECT_TRUE(f.repaint);
  EXPECT_FALSE(f.flash);
  const double s = 0.15625;
  expect_near3(cam.camera.position,
               {from[0] + s * (4.0 - from[0]), from[1] + s * -from[1], from[2] + s * -from[2]}, 1e-12);
  EXPECT_NEAR(cam.camera.distance, std::sqrt(29.0) + s * (1.0 - std::sqrt(29.0)), 1e-12);
  EXPECT_NEAR(cam.fov_short_axis, kPi / 4.0 + s * (1.0 - kPi / 4.0), 1e-12);
  // World up has to stay a unit vector while it swings from one axis to another; plain blending of
  // two unit vectors would shorten it on the way.
  EXPECT_NEAR(length(cam.world_up), 1.0, 1e-12);
  // The view waits for the last step, so a half-finished move never claims to look through the
  // image.
  EXPECT_FALSE(view);

  f = step_animation(a, cam, view, 10.25);
  EXPECT_FALSE(f.repaint);
  EXPECT_TRUE(f.flash);
  EXPECT_TRUE(a.idle());
  // Zero tolerance: the last step must set the target values themselves, because a blend could
  // leave a rounding error.
  expect_near3(cam.camera.position, {4.0, 0.0, 0.0}, 0.0);
  EXPECT_TRUE(cam.camera.orientation == a.to_orientation);
  EXPECT_EQ(cam.camera.distance, 1.0);
  EXPECT_EQ(cam.fov_short_axis, 1.0);
  expect_near3(cam.world_up, {0.0, 1.0, 0.0}, 0.0);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->recon, 3u);
  EXPECT_EQ(view->image, 4u);
}

TEST(CameraAnimation, PendingStartsOnTheNextFrameAndStoppingInstallsNothing) {
  ViewportCamera cam;
  std::optional<CameraView> view;
  CameraAnimation a = CameraAnimation::starting_from(cam, 0.0);
  // A pending animation ignores the start time it was made with. Its first step sets start to 50
  // and leaves the camera alone; counted from 0, that step would already be past the end and jump
  // to the target.
  a.phase = CameraAnimation::Phase::Pending;
  a.to_position = {0.0, 0.0, 0.0};
  a.view_after = CameraView{};
  step_animation(a, cam, view, 50.0);
  EXPECT_EQ(a.start, 50.0);
  expect_near3(cam.camera.position, {0.0, -5.0, 2.0}, 0.0);
  step_animation(a, cam, view, 50.1);
  const Vec3 between = cam.camera.position;
  // Stopped halfway through. The later step at time 60 must neither finish the move nor install
  // view_after, so the camera stays at the in-between position.
  a.stop();
  EXPECT_FALSE(step_animation(a, cam, view, 60.0).repaint);
  expect_near3(cam.camera.position, between, 0.0);
  EXPECT_FALSE(view);
}

TEST(CameraViews, CameraViewPoseSeesTheSceneAsTheImageDoes) {
  const ZuvoReconstruction r = three_images();
  const NodeFrame node{7, &r, display_transform()};
  ViewportCamera cam;
  // 3.25 is the distance to fall back on. Image 0 must replace it with its own depth, and image 1
  // must give it back unchanged.
  cam.camera.distance = 3.25;
  const CameraViewPose pose = compute_camera_view(cam, {1600.0f, 900.0f}, node, 0);

  ViewportCamera through;
  through.camera.orientation = pose.orientation;
  through.camera.position = pose.position;
  // A point seen through the pose in display coordinates lands where the image's own pose puts it,
  // scaled by the display scale.
  const ZuvoImage& im = r.image_table.images[0];
  const RotQuaternion qi(im.quaternion_wxyz[0], im.quaternion_wxyz[1], im.quaternion_wxyz[2],
                         im.quaternion_wxyz[3]);
  for (const Vec3& x : {Vec3{0.0, 0.0, 0.0}, Vec3{5.0, -2.0, 1.0}, Vec3{-3.0, 8.0, 2.0}}) {
    // The pose sees display coordinates and the image sees reconstruction coordinates. Rotation
    // and translation of the display cancel out, which leaves only its scale of 2 between the two
    // camera-space results.
    const Vec3 seen = through.camera.world_to_camera(node.display.apply_to_point(x));
    const Vec3 own = qi.rotate_vector(x);
    expect_near3(seen,
                 {2.0 * (own[0] + im.translation_xyz[0]), 2.0 * (own[1] + im.translation_xyz[1]),
                  2.0 * (own[2] + im.translation_xyz[2])},
                 1e-9);
  }
  EXPECT_DOUBLE_EQ(pose.distance, 15.0);  // median depth 7.5 × scale 2
  expect_near3(pose.world_up, through.camera.up(), 1e-12);
  EXPECT_TRUE(pose.view.reference == pose.orientation.conjugate());
  EXPECT_EQ(pose.view.recon, 7u);
  EXPECT_EQ(pose.view.image, 0u);

  // Without depth statistics the orbit distance stays.
  EXPECT_EQ(compute_camera_view(cam, {1600.0f, 900.0f}, node, 1).distance, 3.25);
}

TEST(CameraViews, FieldOfViewFitsTheWholeImage) {
  ZuvoReconstruction r = three_images();
  const NodeFrame node{1, &r, Se3Transform::identity()};
  ViewportCamera cam;
  // An unusual current value, so a result of 0.9 shows that the fallback was taken and not that a
  // computed angle happened to match.
  cam.fov_short_axis = 0.9;
  auto& cams = r.image_table.cameras;
  struct Case {
    CameraIntrinsics camera;
    ImVec2 viewport;
    double fov;
  };
  // In the first row the width needs a half tangent of 1, while the image's height gives 0.5 ·
  // 16/9 ≈ 0.889, so the vertical half tangent rises to 1 / (16/9) = 0.5625. In the portrait row
  // the height's half tangent of 1 gives 0.5 across, more than the 0.4 the width needs, so the
  // height still decides.
  const Case cases[] = {
      // 1000 × 500 at f 500 in a 16:9 viewport: 90° wide, more than the viewport shows at the image's
      // own height, so the height widens until the width fits.
      {CameraIntrinsics{CameraModel{CameraModel::Pinhole{500.0, 500.0, 500.0, 250.0}}, 1000, 500},
       {1600.0f, 900.0f},
       2.0 * std::atan(1.0 / (16.0 / 9.0))},
      // A tall image: its height decides.
      {CameraIntrinsics{CameraModel{CameraModel::SimplePinhole{500.0, 200.0, 500.0}}, 400, 1000},
       {1600.0f, 900.0f},
       kPi / 2.0},
      // The same in a portrait viewport: the short axis is horizontal.
      {CameraIntrinsics{CameraModel{CameraModel::SimplePinhole{500.0, 200.0, 500.0}}, 400, 1000},
       {500.0f, 1000.0f},
       2.0 * std::atan(0.5)},
      // A collapsed viewport counts as 16:9.
      {CameraIntrinsics{CameraModel{CameraModel::Pinhole{500.0, 500.0, 500.0, 250.0}}, 1000, 500},
       {0.0f, 300.0f},
       2.0 * std::atan(1.0 / (16.0 / 9.0))},
      // Fisheye models keep the current field of view.
      {CameraIntrinsics{CameraModel{CameraModel::OpenCvFisheye{300.0, 300.0, 320.0, 240.0}}, 640, 480},
       {1600.0f, 900.0f},
       0.9},
      {CameraIntrinsics{CameraModel{CameraModel::EquidistantFisheye{300.0, 320.0, 240.0}}, 640, 480},
       {1600.0f, 900.0f},
       0.9},
      // A camera without an image size has no field of view to give.
      {CameraIntrinsics{CameraModel{CameraModel::Pinhole{500.0, 500.0, 0.0, 0.0}}, 0, 0},
       {1600.0f, 900.0f},
       0.9},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // The node points at r, and image 0 uses camera 0, so replacing that entry is enough for the
    // next pose to see the new camera.
    cams[0] = cases[i].camera;
    EXPECT_NEAR(compute_camera_view(cam, cases[i].viewport, node, 0).fov, cases[i].fov, 1e-12);
  }
}

TEST(CameraViews, SwitchingKeepsTheLookAroundOffset) {
  const ZuvoReconstruction r = three_images();
  const NodeFrame node{2, &r, display_transform()};
  Viewport vp;
  auto m = vp.motion();
  // No view is set yet, so there is no offset to carry and the switch has to return nothing.
  EXPECT_FALSE(compute_switch_camera_view(vp.camera, vp.view, node, 1));

  // Puts the camera into image 0's view by hand, without an animation, so the offset added below
  // is the only difference from the image's own pose.
  const CameraViewPose a = compute_camera_view(vp.camera, m.viewport_px, node, 0);
  vp.camera.camera.orientation = a.orientation;
  vp.camera.camera.position = a.position;
  vp.camera.world_up = a.world_up;
  vp.view = a.view;
  // Look 30° to the left: a turn about the camera's own up axis.
  vp.camera.camera.orientation = about({0.0, 1.0, 0.0}, -kPi / 6.0) * vp.camera.camera.orientation;
  // Measured in image 0's camera frame, where the 30° look to the left gives a forward of about
  // (-0.5, 0, -0.866). The switch must reproduce these coordinates in image 1's frame, though the
  // world directions differ.
  const Vec3 fwd_in_a = a.orientation.rotate_vector(vp.camera.camera.forward());
  const Vec3 up_in_a = a.orientation.rotate_vector(vp.camera.world_up);

  const auto b = compute_switch_camera_view(vp.camera, vp.view, node, 1);
  ASSERT_TRUE(b);
  // The plain pose of image 1 serves as the reference frame: it has the same centre but no
  // look-around offset.
  const CameraViewPose b_own = compute_camera_view(vp.camera, m.viewport_px, node, 1);
  ViewportCamera after;
  after.camera.orientation = b->orientation;
  expect_near3(b_own.orientation.rotate_vector(after.camera.forward()), fwd_in_a, 1e-12);
  expect_near3(b_own.orientation.rotate_vector(b->world_up), up_in_a, 1e-12);
  EXPECT_NEAR(
      angle_between(after.camera.forward(), b_own.orientation.conjugate().rotate_vector({0.0, 0.0, -1.0})),
      kPi / 6.0, 1e-12);
  expect_near3(b->position, b_own.position, 1e-12);
  // The plain pose would refit the field of view to the image, but a switch keeps the one the user
  // has.
  EXPECT_EQ(b->fov, vp.camera.fov_short_axis);
  EXPECT_EQ(b->view.image, 1u);

  switch_camera_view(m, node, 1);
  EXPECT_TRUE(vp.camera.camera.orientation == b->orientation);
  expect_near3(vp.camera.camera.position, b->position, 0.0);
  ASSERT_TRUE(vp.view);
  EXPECT_EQ(vp.view->image, 1u);
  // The immediate switch writes the camera directly and starts no animation.
  EXPECT_TRUE(vp.animation.idle());
}

TEST(CameraViews, EnteringAnimatesAndInstallsTheViewAtTheEnd) {
  const ZuvoReconstruction r = three_images();
  const NodeFrame node{2, &r, display_transform()};
  Viewport vp;
  auto m = vp.motion();
  EXPECT_EQ(enter_camera_view(m, node, 0, 1.0), "Looking through shots/left\\a.jpg");
  // The view is still empty right after the call, because it is installed only when the animation
  // ends.
  EXPECT_FALSE(vp.view);
  EXPECT_EQ(vp.animation.phase, CameraAnimation::Phase::Running);
  EXPECT_FALSE(vp.animation.flash_after);
  EXPECT_FALSE(vp.finish(1.0).flash);
  // A default camera gives the same pose as the one used for entering, because image 0 has its own
  // depth and a pinhole field of view and so takes nothing from the current camera.
  const CameraViewPose pose = compute_camera_view(ViewportCamera{}, m.viewport_px, node, 0);
  EXPECT_TRUE(vp.camera.camera.orientation == pose.orientation);
  expect_near3(vp.camera.camera.position, pose.position, 0.0);
  EXPECT_EQ(vp.camera.fov_short_axis, pose.fov);
  ASSERT_TRUE(vp.view);
  EXPECT_EQ(vp.view->image, 0u);

  // Now in camera view: the animated switch leaves the view until it lands on the next image.
  EXPECT_EQ(animated_switch_camera_view(m, node, 2, 5.0), "Looking through c.jpg");
  EXPECT_FALSE(vp.view);
  // Image 2 has a fisheye camera and no depth entry. The angle is read before the animation runs
  // so that the later comparison shows it did not change.
  const double fov = vp.camera.fov_short_axis;
  vp.finish(5.0);
  ASSERT_TRUE(vp.view);
  EXPECT_EQ(vp.view->image, 2u);
  EXPECT_EQ(vp.camera.fov_short_axis, fov);

  // Index 9 lies past the three images. The row falls back to a question mark where the pose
  // functions would fail their check.
  EXPECT_EQ(looking_through_row(node, 9), "Looking through ?");
}

TEST(CameraViews, BringingIntoViewTurnsAsLittleAsNeeded) {
  const ViewportCamera cam;  // aspect 2, fov_v π/4
  const double t = std::tan(kPi / 8.0);
  const double a = 2.0;
  const RotQuaternion q = cam.camera.orientation;
  // Projects a direction to view coordinates apart from the solver, with ±1 at the edges of the
  // view, so the middle half is ±0.5.
  auto ndc = [&](const RotQuaternion& o, const Vec3& d) {
    const Vec3 c = o.rotate_vector(d);
    return std::pair{c[0] / (a * t * -c[2]), c[1] / (t * -c[2])};
  };
  // The inverse of ndc for the starting orientation: it builds the world direction that appears at
  // the chosen (x, y) before any turn.
  auto world_dir = [&](double x, double y) { return q.conjugate().rotate_vector({x * a * t, y * t, -1.0}); };

  // Inside the middle half: unchanged.
  EXPECT_TRUE(orientation_bringing_into(q, cam.world_up, world_dir(0.3, -0.45), t, a) == q);
  // Just outside: ends near the edge of the middle half, not at the centre, and level.
  const Vec3 outside = world_dir(0.9, 0.1);
  const RotQuaternion turned = orientation_bringing_into(q, cam.world_up, outside, t, a);
  const auto [x, y] = ndc(turned, outside);
  EXPECT_LE(std::abs(x), 0.5);
  // The lower bound catches a solver that centres the direction. The goal for x is 0.4995, so a
  // small turn leaves it close to the edge.
  EXPECT_GT(std::abs(x), 0.45);
  EXPECT_LE(std::abs(y), 0.5);
  ViewportCamera level;
  level.camera.orientation = turned;
  // A right vector without a z part means the horizon is level, since world up is +Z here.
  EXPECT_NEAR(level.camera.right()[2], 0.0, 1e-12);
  // Behind the eye: looks straight at it.
  const Vec3 behind = minus({0.0, 0.0, 0.0}, cam.camera.forward());
  ViewportCamera back;
  // Seen from the start, this direction has positive camera z, so it has no view position to clamp
  // and the solver faces it directly.
  back.camera.orientation = orientation_bringing_into(q, cam.world_up, behind, t, a);
  expect_near3(back.camera.forward(), behind, 1e-12);
}

TEST(CameraViews, TurnTowardBearingAnimatesOnlyWhenNeeded) {
  Viewport vp;
  // At right angles to the view its camera z is about zero, so it counts as not in front and the
  // turn ends by facing it.
  const Vec3 side{1.0, 0.0, 0.0};  // 90° to the right of the default view
  auto locked = vp.motion({1600.0f, 900.0f}, true);
  EXPECT_FALSE(turn_toward_bearing(locked, side, 0.0));
  EXPECT_TRUE(vp.animation.idle());

  auto m = vp.motion();
  // The forward direction sits at (0, 0) in the view, already inside the middle half, so no
  // animation may start.
  EXPECT_FALSE(turn_toward_bearing(m, vp.camera.camera.forward(), 0.0));
  EXPECT_TRUE(vp.animation.idle());

  const Vec3 eye = vp.camera.camera.position;
  ASSERT_TRUE(turn_toward_bearing(m, side, 2.0));
  EXPECT_FALSE(vp.animation.flash_after);
  vp.finish(2.0);
  // A turn leaves the eye in place; only the orientation was given a new goal.
  expect_near3(vp.camera.camera.position, eye, 0.0);
  const double aspect = 16.0 / 9.0;
  const double t = std::tan(vp.camera.vertical_fov(aspect) / 2.0);
  const Vec3 c = vp.camera.camera.orientation.rotate_vector(side);
  ASSERT_LT(c[2], 0.0);
  EXPECT_LE(std::abs(c[0] / (aspect * t * -c[2])), 0.5);
  EXPECT_LE(std::abs(c[1] / (t * -c[2])), 0.5);
}

TEST(CameraViews, MovingTheTargetPansInsideTheMiddleAndTurnsOutside) {
  Viewport vp;
  vp.camera.camera = Camera::look_at({0.0, -10.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 1.0});
  vp.view = CameraView{};
  auto m = vp.motion();
  const RotQuaternion start = vp.camera.camera.orientation;

  // From the eye at (0, -10, 0) the point is 12 ahead, 1 to the right and 0.5 up. That is about
  // (0.11, 0.10) in view coordinates, well inside two thirds, so the orientation must not change
  // and the orbit distance becomes 12.
  const Vec3 near_centre{1.0, 2.0, 0.5};
  ASSERT_TRUE(turn_and_move_target_to(m, near_centre, 0.0));
  EXPECT_FALSE(vp.view);  // leaves the camera view
  EXPECT_TRUE(vp.animation.flash_after);
  EXPECT_TRUE(vp.animation.to_orientation == start);
  EXPECT_TRUE(vp.finish(0.0).flash);
  expect_near3(vp.camera.camera.target(), near_centre, 1e-12);
  EXPECT_NEAR(vp.camera.camera.distance, 12.0, 1e-12);

  // After the first move the eye is at (1, -10, 0.5), so this point lies 29 to the side and only 1
  // ahead. It is far outside the view and forces a turn before the pan.
  const Vec3 far_side{30.0, -9.0, 0.0};
  ASSERT_TRUE(turn_and_move_target_to(m, far_side, 1.0));
  EXPECT_FALSE(vp.animation.to_orientation == start);
  vp.finish(1.0);
  expect_near3(vp.camera.camera.target(), far_side, 1e-9);

  auto locked = vp.motion({1600.0f, 900.0f}, true);
  EXPECT_FALSE(turn_and_move_target_to(locked, {0.0, 0.0, 0.0}, 2.0));
  // A point behind the given orientation does nothing.
  EXPECT_FALSE(pan_target_onto(m, minus(vp.camera.camera.position, vp.camera.camera.forward()),
                               vp.camera.camera.orientation, 3.0));
  // During a lock the camera view stays.
  vp.view = CameraView{};
  // Called directly, the pan also works during a lock, unlike turn_and_move_target_to, but it
  // leaves the camera view in place.
  EXPECT_TRUE(pan_target_onto(locked, vp.camera.camera.target(), vp.camera.camera.orientation, 4.0));
  EXPECT_TRUE(vp.view);
}

TEST(CameraViews, AltClickTurnsOntoThePickedSurfacePoint) {
  Viewport vp;
  vp.camera.camera = Camera::look_at({0.0, -10.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 1.0});
  auto m = vp.motion();
  // 400 × 200 points at scale 2 make a panel of 800 × 400 pixels, so pixel (400, 200) is its
  // centre and the aspect is 2.
  const camera::ScreenRect rect{{100.0f, 20.0f}, {500.0f, 220.0f}};
  // Pixels are physical at a GUI scale of 2; the rectangle's centre is at (300, 120) points.
  const ViewportCamera before = vp.camera;
  ASSERT_TRUE(apply_pick_result(m, rect, 2.0f, 400, 200, 4.0f, 0.0));
  EXPECT_TRUE(vp.animation.flash_after);
  vp.finish(0.0);
  expect_near3(vp.camera.camera.position, before.camera.position, 0.0);
  // The picked point lies 4 in front of the eye's view plane, under the click.
  const Vec3 w = vp.camera.camera.target();
  EXPECT_NEAR(-before.camera.world_to_camera(w)[2], 4.0, 1e-12);
  const auto screen = before.project_homogeneous(w, 1.0, rect);
  ASSERT_TRUE(screen);
  EXPECT_NEAR(screen->x, 300.0f, 1e-3);
  EXPECT_NEAR(screen->y, 120.0f, 1e-3);

  const ViewportCamera second = vp.camera;
  // Pixel (700, 60) is (350, 30) in points from the corner, or (0.75, 0.7) in view coordinates.
  // With depth 3 along the axis the straight distance is about 3.64, so mixing up the two lengths
  // would move the target.
  ASSERT_TRUE(apply_pick_result(m, rect, 2.0f, 700, 60, 3.0f, 1.0));
  vp.finish(1.0);
  // Projected with the camera from before the turn, since the click was made in that view;
  // afterwards the point sits in the centre.
  const auto off = second.project_homogeneous(vp.camera.camera.target(), 1.0, rect);
  ASSERT_TRUE(off);
  EXPECT_NEAR(off->x, 100.0f + 350.0f, 1e-3);
  EXPECT_NEAR(off->y, 20.0f + 30.0f, 1e-3);

  // Zero, negative and NaN depths mark a pick without a surface, and a single comparison with zero
  // must refuse all three.
  for (const float depth : {0.0f, -1.0f, std::nanf("")})
    EXPECT_FALSE(apply_pick_result(m, rect, 2.0f, 1, 1, depth, 2.0));
}

TEST(CameraViews, FeatureViewBringsTheFeatureIntoTheMiddleHalf) {
  const ZuvoReconstruction r = three_images();
  const NodeFrame node{2, &r, display_transform()};
  const ViewportCamera cam;
  const ImVec2 px{1600.0f, 900.0f};
  const CameraViewPose plain = compute_camera_view(cam, px, node, 0);
  // The principal point is already central: nothing turns.
  EXPECT_TRUE(feature_view(cam, std::nullopt, px, node, 0, {500.0f, 250.0f}).orientation ==
              plain.orientation);

  // The image's corner pixel lies outside the middle half; the turned pose shows it inside.
  const ImVec2 corner{5.0f, 5.0f};
  // The fitted view has half tangents 0.5625 upward and 1 sideways. The corner ray is about 0.99
  // and 0.49 off the axis, so it starts at roughly 0.99 and 0.87 in view coordinates, outside the
  // limit on both axes.
  const CameraViewPose turned = feature_view(cam, std::nullopt, px, node, 0, corner);
  EXPECT_FALSE(turned.orientation == plain.orientation);
  expect_near3(turned.position, plain.position, 0.0);
  const Vec3 ray_cam = r.image_table.cameras[0].pixel_to_ray({5.0, 5.0});
  // The plain orientation already contains the display rotation, so its inverse takes the camera
  // ray to display directions in one step.
  const Vec3 b = plain.orientation.conjugate().rotate_vector(ray_cam);
  const Vec3 c = turned.orientation.rotate_vector(b);
  const double e = 16.0 / 9.0;
  // The short axis is vertical in this landscape viewport, so the pose's field of view can be used
  // directly as the vertical angle.
  const double t = std::tan(plain.fov / 2.0);
  ASSERT_LT(c[2], 0.0);
  EXPECT_LE(std::abs(c[0] / (e * t * -c[2])), 0.5);
  EXPECT_LE(std::abs(c[1] / (t * -c[2])), 0.5);

  Viewport vp;
  auto m = vp.motion(px);
  EXPECT_EQ(look_through_toward_feature(m, node, 0, corner, 0.0), "Looking through shots/left\\a.jpg");
  vp.finish(0.0);
  EXPECT_TRUE(vp.camera.camera.orientation == turned.orientation);
  ASSERT_TRUE(vp.view);
  // The view remembers the image's own orientation and not the turned one, so the turn toward the
  // feature survives as an offset when switching images.
  EXPECT_TRUE(vp.view->reference == plain.view.reference);
}

TEST(Righting, SettlesExactlyOnZWithinTheSpeedLimit) {
  struct Case {
    Vec3 up;
    Vec3 forward;
  };
  const Case cases[] = {
      {{std::sin(0.5), 0.0, std::cos(0.5)}, {0.0, 1.0, 0.0}},
      {{0.0, -1.0, 0.0}, {1.0, 0.0, 0.0}},
      {{0.0, 0.0, -1.0}, {0.0, 1.0, 0.0}},  // upside down: turns about the view's horizontal axis
      {{0.0, 0.0, -3.0}, {0.0, 0.0, 1.0}},  // and with the view along up, about X
  };
  for (const Case& k : cases) {
    Vec3 up = k.up;
    double speed = 0.0;
    // Starts above the largest possible angle, π, so that the first comparison also holds for the
    // upside-down cases.
    double previous = kPi + 1.0;
    int frames = 0;
    // Tests for exactly (0, 0, 1), so the step has to land on the axis and not merely come near
    // it. The limit of 1000 frames, about 17 s, ends the loop if it never does.
    while (!(up[0] == 0.0 && up[1] == 0.0 && up[2] == 1.0) && frames < 1000) {
      const auto s = righting::step(up, k.forward, speed, 1.0 / 60.0);
      EXPECT_LE(s.speed, 4.0);
      EXPECT_GE(s.speed, 0.0);
      const double theta = std::acos(std::min(1.0, s.up[2] / length(s.up)));
      // The angle must shrink in every frame, which rules out both swinging past the axis and
      // getting stuck while upside down, where the turn direction is not determined by up alone.
      EXPECT_LT(theta, previous);
      previous = theta;
      up = s.up;
      speed = s.speed;
      ++frames;
    }
    EXPECT_LT(frames, 1000);
    EXPECT_EQ(speed, 0.0);
  }
  // No time passes: nothing moves. Already up, or no direction at all: straight up, at rest.
  const auto still = righting::step({0.0, 0.6, 0.8}, {1.0, 0.0, 0.0}, 1.0, 0.0);
  expect_near3(still.up, {0.0, 0.6, 0.8}, 1e-15);
  const auto none = righting::step({0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, 2.0, 0.01);
  expect_near3(none.up, {0.0, 0.0, 1.0}, 0.0);
  EXPECT_EQ(none.speed, 0.0);
  // The first step from rest accelerates at 20 rad/s²: 20·h·h of turn.
  const auto first = righting::step({std::sin(1.0), 0.0, std::cos(1.0)}, {0.0, 1.0, 0.0}, 0.0, 0.01);
  // 20 · 0.01 gives 0.2 rad/s, and that new speed is used for the same frame, so the angle falls
  // by 0.2 · 0.01 = 0.002.
  EXPECT_NEAR(first.speed, 0.2, 1e-15);
  EXPECT_NEAR(std::acos(first.up[2]), 1.0 - 0.002, 1e-12);
  // Long frames count as 0.05 s.
  EXPECT_NEAR(righting::step({std::sin(1.0), 0.0, std::cos(1.0)}, {0.0, 1.0, 0.0}, 0.0, 5.0).speed, 1.0,
              1e-15);
}

TEST(Righting, AppliedToTheViewportKeepsTheViewDirection) {
  ViewportCamera cam;
  cam.tilt(0.4);
  const Vec3 f = cam.camera.forward();
  double speed = 3.0;
  // With the flag false, nothing turns and the speed left from before is cleared, so the next
  // righting starts from rest.
  EXPECT_FALSE(righting::apply(cam, speed, false, 0.1));
  EXPECT_EQ(speed, 0.0);
  int frames = 0;
  while (righting::apply(cam, speed, true, 1.0 / 60.0) && frames < 1000) ++frames;
  EXPECT_LT(frames, 1000);
  expect_near3(cam.world_up, {0.0, 0.0, 1.0}, 0.0);
  // Righting may only roll the view about its own axis, so the direction looked in must survive
  // all the frames.
  expect_near3(cam.camera.forward(), f, 1e-12);
  EXPECT_NEAR(cam.camera.right()[2], 0.0, 1e-12);
  // Already upright: the call reports no movement and clears the leftover speed.
  speed = 1.0;
  EXPECT_FALSE(righting::apply(cam, speed, true, 0.1));
  EXPECT_EQ(speed, 0.0);
}

}  // namespace camera_views_tests
}  // namespace vyo_explorer::viewer_3d
