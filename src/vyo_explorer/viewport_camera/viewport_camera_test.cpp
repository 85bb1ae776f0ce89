/*
 * Checks the viewport camera's projection, movement, framing and screen-mapping against values
 * worked out by hand, using vector helpers written here rather than the library's own. Each test
 * builds its own camera, either the default view or one looking along +Y, so no state passes
 * between tests. Within a test the calls often build on one another: a later zoom, orbit or free
 * look starts from the pose the previous one left. A tolerance of zero marks what an operation
 * must leave untouched, while a small one allows for rounding in recomputed values. Most angles
 * come down to t = tan(π/8) ≈ 0.4142, half the default field of view.
 */
#include "vyo_explorer/viewport_camera/viewport_camera.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace vyo_explorer::viewer_3d::camera {
namespace viewport_camera_tests {

constexpr double kPi = std::numbers::pi;
// NaN and infinity are fed in as bad input: a time step, points or bearings that must be ignored
// rather than spread into the result.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// With `tol` 0.0 the components must compare equal, so callers use that to assert that a vector
// was not changed. A NaN component fails at any tolerance.
void expect_vec_near(const Vec3& got, const Vec3& want, double tol) {
  EXPECT_NEAR(got[0], want[0], tol);
  EXPECT_NEAR(got[1], want[1], tol);
  EXPECT_NEAR(got[2], want[2], tol);
}

double len(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
// Divides without a check, so `v` must not be the zero vector.
Vec3 unit(const Vec3& v) {
  const double n = len(v);
  return {v[0] / n, v[1] / n, v[2] / n};
}
// A positive angle turns +X toward +Y. The drags below expect a negative one: at −0.1 the default
// eye (0, −5, 2) goes to about (−0.499, −4.975, 2).
Vec3 rot_z(const Vec3& v, double a) {
  return {std::cos(a) * v[0] - std::sin(a) * v[1], std::sin(a) * v[0] + std::cos(a) * v[1], v[2]};
}

// A camera at `eye` looking along +Y with +Z up: right = +X, up = +Z, forward = +Y.
ViewportCamera looking_along_y(const Vec3& eye) {
  // Only the pose is replaced; world_up, field of view and near keep their defaults. The target
  // lies 10 units ahead, so the distance is 10, which the pan, tilt and screen tests rely on.
  ViewportCamera c;
  c.camera = Camera::look_at(eye, {eye[0], eye[1] + 10.0, eye[2]}, {0.0, 0.0, 1.0});
  return c;
}

TEST(ViewportCamera, DefaultsLookAtTheOriginFromBehindAndAbove) {
  const ViewportCamera c;
  expect_vec_near(c.camera.position, {0.0, -5.0, 2.0}, 0.0);
  // Eye to target is (0, 5, −2), and 25 + 4 = 29.
  EXPECT_DOUBLE_EQ(c.camera.distance, std::sqrt(29.0));
  expect_vec_near(c.camera.target(), {0.0, 0.0, 0.0}, 1e-12);
  expect_vec_near(c.world_up, {0.0, 0.0, 1.0}, 0.0);
  EXPECT_DOUBLE_EQ(c.fov_short_axis, kPi / 4.0);
  EXPECT_DOUBLE_EQ(c.near, 0.1);
  EXPECT_GT(c.camera.up()[2], 0.0);
}

TEST(ViewportCamera, ProjectionMatchesAnInfiniteReversedDepthPerspective) {
  ViewportCamera c;
  c.near = 0.25;
  struct Case {
    double aspect;
    double horizontal_half_tan;  // tan of half the horizontal field of view, worked out by hand
    double vertical_half_tan;
  };
  const double t = std::tan(kPi / 8.0);
  const Case cases[] = {
      {2.0, 2.0 * t, t},         // landscape: the short side is vertical
      {1.0, t, t},               // square
      {0.5, t, 2.0 * t},         // portrait: the short side is horizontal
      {0.0, 16.0 / 9.0 * t, t},  // a collapsed viewport counts as 16/9
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.aspect);
    const Mat4 p = c.projection(k.aspect);
    // Starts from all zeros, so the loop also checks that the entries not set here stay zero.
    Mat4 want{};
    want[0][0] = 1.0 / k.horizontal_half_tan;
    want[1][1] = 1.0 / k.vertical_half_tan;
    want[2][3] = 0.25;
    want[3][2] = -1.0;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(p[i][j], want[i][j], 1e-12) << i << "," << j;
    // Depth is near / distance: 1 on the near plane, a half at twice its distance, toward 0 far away.
    for (const double z : {-0.25, -0.5, -1e9}) {
      // The view looks down −Z, hence the negative z. With w = 1 the depth at z = −0.5 is 0.25 /
      // 0.5 = 0.5.
      const double clip_z = p[2][3] * 1.0;
      const double clip_w = p[3][2] * z;
      EXPECT_NEAR(clip_z / clip_w, 0.25 / -z, 1e-15);
    }
  }
}

TEST(ViewportCamera, NearPlaneEasesTowardAThousandthOfTheSceneDepth) {
  ViewportCamera c;
  c.camera.position = {0.0, 0.0, 0.0};
  // Goal (|eye − centre| + radius) / 1000 = (3 + 7) / 1000.
  ViewportCamera settled = c;
  // Ten seconds is 80 time constants, so what is left of the initial gap of 0.09 is far below the
  // tolerance.
  settled.update_clip_planes({3.0, 0.0, 0.0}, 7.0, 10.0);
  EXPECT_NEAR(settled.near, 0.01, 1e-15);

  ViewportCamera eighth = c;
  // One time constant covers 1 − 1/e ≈ 63% of the way: 0.1 − 0.09 · 0.632 ≈ 0.043.
  eighth.update_clip_planes({3.0, 0.0, 0.0}, 7.0, 1.0 / 8.0);
  EXPECT_NEAR(eighth.near, 0.1 + (0.01 - 0.1) * (1.0 - std::exp(-1.0)), 1e-15);

  // A step that is zero, negative or NaN must leave near exactly as it was; a NaN let through
  // would stay in near for all later frames.
  for (const double dt : {0.0, -1.0, kNaN}) {
    ViewportCamera still = c;
    still.update_clip_planes({3.0, 0.0, 0.0}, 7.0, dt);
    EXPECT_EQ(still.near, 0.1) << dt;
  }

  ViewportCamera tiny = c;
  // The eye sits on the centre of a scene of radius 0, so the goal would be 0 and the lower limit
  // takes over.
  tiny.update_clip_planes({0.0, 0.0, 0.0}, 0.0, 100.0);
  EXPECT_NEAR(tiny.near, 1e-4, 1e-15);
}

TEST(ViewportCamera, ZoomScalesTheDistanceAboutTheTargetAndStopsAtATenth) {
  ViewportCamera c;
  const Vec3 target = c.camera.target();
  c.zoom(1.0);
  EXPECT_NEAR(c.camera.distance, 0.9 * std::sqrt(29.0), 1e-12);
  expect_vec_near(c.camera.target(), target, 1e-12);
  // Steps compound on the current distance: 0.9 and then 1.2 give 1.08 times the start, not 1.1.
  c.zoom(-2.0);
  EXPECT_NEAR(c.camera.distance, 1.2 * 0.9 * std::sqrt(29.0), 1e-12);
  // Five steps halve the distance. From about 5.82 the sixth call would reach 0.091, so the limit
  // holds it at 0.1 and the remaining calls must not move it.
  for (int i = 0; i < 100; ++i) c.zoom(5.0);
  EXPECT_DOUBLE_EQ(c.camera.distance, 0.1);
  EXPECT_NEAR(len(sub(c.camera.position, target)), 0.1, 1e-12);
  expect_vec_near(c.camera.target(), target, 1e-12);
}

TEST(ViewportCamera, PanMovesEyeAndTargetByWorldUnitsPerPointAtTheTargetDepth) {
  struct Case {
    double width, height, half_tan_v;
  };
  const double t = std::tan(kPi / 8.0);
  // The second viewport has aspect 0.5, where the vertical field widens and its half tangent
  // doubles to 2t. Using t there would halve the pan.
  for (const Case& k : {Case{800.0, 600.0, t}, Case{300.0, 600.0, 2.0 * t}}) {
    ViewportCamera c = looking_along_y({0.0, -10.0, 0.0});
    const Vec3 target = c.camera.target();
    c.pan(12.0, -3.0, k.width, k.height);
    // World units per point: the height visible at the target's depth, 2 · 10 · half_tan_v, over
    // the height in points. For 800 × 600 that is about 0.0138, so 12 points move the eye about
    // 0.166 to the right.
    const double s = 2.0 * 10.0 * k.half_tan_v / k.height;
    expect_vec_near(c.camera.position, {12.0 * s, -10.0, -3.0 * s}, 1e-12);
    expect_vec_near(sub(c.camera.target(), target), {12.0 * s, 0.0, -3.0 * s}, 1e-12);
  }
}

TEST(ViewportCamera, OrbitTurnsTheEyeAboutWorldUpAroundTheTarget) {
  ViewportCamera c;
  c.orbit(10.0, 0.0);
  // A drag of 10 points turns the eye by −0.1 rad about +Z.
  expect_vec_near(c.camera.position, rot_z({0.0, -5.0, 2.0}, -0.1), 1e-12);
  expect_vec_near(c.camera.target(), {0.0, 0.0, 0.0}, 1e-12);
  EXPECT_NEAR(c.camera.distance, std::sqrt(29.0), 1e-15);
  EXPECT_GT(c.camera.up()[2], 0.0);

  // Dragging up lowers the polar angle of the eye; it stops 0.01 rad short of world up.
  c.orbit(0.0, 1e4);
  // The drag of 1e4 points asks for 100 radians, far past the pole, so only the limit can explain
  // the angle found here.
  const Vec3 d = unit(sub(c.camera.position, c.camera.target()));
  EXPECT_NEAR(std::acos(d[2]), 0.01, 1e-9);
  const Vec3 stopped = c.camera.position;
  c.orbit(0.0, 50.0);
  expect_vec_near(c.camera.position, stopped, 1e-9);
  // And downward it stops 0.01 rad short of −world up.
  c.orbit(0.0, -1e4);
  const Vec3 e = unit(sub(c.camera.position, c.camera.target()));
  EXPECT_NEAR(std::acos(e[2]), kPi - 0.01, 1e-9);
}

TEST(ViewportCamera, OrbitAndFreeLookAlongWorldUpPickAReferenceAxis) {
  // With the eye straight along world_up the offset has no heading to turn from. Two up axes are
  // tried because one fixed substitute axis, X or Z, would itself be parallel to one of them.
  for (const Vec3& up : {Vec3{0.0, 0.0, 1.0}, Vec3{1.0, 0.0, 0.0}}) {
    ViewportCamera c;
    c.world_up = up;
    c.camera = Camera::look_at({5.0 * up[0], 5.0 * up[1], 5.0 * up[2]}, {0.0, 0.0, 0.0}, up);
    ViewportCamera orbited = c;
    orbited.orbit(7.0, 3.0);
    ViewportCamera looked = c;
    looked.nodal_pan(7.0, 3.0);
    for (const ViewportCamera* v : {&orbited, &looked}) {
      for (const double x : v->camera.position) EXPECT_TRUE(std::isfinite(x));
      const auto q = v->camera.orientation;
      EXPECT_TRUE(std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z));
    }
    // Finite values alone would not prove a valid pose: orbiting must also keep the radius of 5
    // and the target, and looking around must leave the eye exactly in place.
    EXPECT_NEAR(len(orbited.camera.position), 5.0, 1e-9);
    expect_vec_near(orbited.camera.target(), {0.0, 0.0, 0.0}, 1e-9);
    expect_vec_near(looked.camera.position, c.camera.position, 0.0);
  }
}

TEST(ViewportCamera, FreeLookTurnsTheViewAroundTheEye) {
  ViewportCamera c;
  const Vec3 eye = c.camera.position;
  const Vec3 f0 = c.camera.forward();
  c.nodal_pan(10.0, 0.0);
  expect_vec_near(c.camera.position, eye, 0.0);
  EXPECT_DOUBLE_EQ(c.camera.distance, std::sqrt(29.0));
  expect_vec_near(c.camera.forward(), rot_z(f0, -0.1), 1e-12);
  // Dragging down by 20 points tilts the view 0.2 rad further from world up.
  const double polar = std::acos(c.camera.forward()[2]);
  // Starting from a polar angle of about 1.95, adding 0.2 stays clear of the limit at π − 0.01, so
  // the whole turn must show up.
  c.nodal_pan(0.0, 20.0);
  EXPECT_NEAR(std::acos(c.camera.forward()[2]), polar + 0.2, 1e-12);
  c.nodal_pan(0.0, 1e5);
  EXPECT_NEAR(std::acos(c.camera.forward()[2]), kPi - 0.01, 1e-9);
}

TEST(ViewportCamera, TiltRollsWorldUpAboutTheViewDirection) {
  // Looking along +Y makes the roll axis a coordinate axis, so a quarter turn has an exact
  // expected result.
  ViewportCamera c = looking_along_y({0.0, -10.0, 0.0});
  const Vec3 eye = c.camera.position;
  c.tilt(kPi / 2.0);
  // Right-hand rule about +Y takes +Z to +X.
  expect_vec_near(c.world_up, {1.0, 0.0, 0.0}, 1e-12);
  expect_vec_near(c.camera.up(), {1.0, 0.0, 0.0}, 1e-12);
  expect_vec_near(c.camera.forward(), {0.0, 1.0, 0.0}, 1e-12);
  expect_vec_near(c.camera.position, eye, 0.0);
  EXPECT_DOUBLE_EQ(c.camera.distance, 10.0);

  ViewportCamera none = looking_along_y({0.0, -10.0, 0.0});
  // The zero tolerance accepts no residue, not even an x of 1e-60, so so small a roll must leave
  // world_up exactly as it was.
  none.tilt(1e-60);
  expect_vec_near(none.world_up, {0.0, 0.0, 1.0}, 0.0);
}

TEST(ViewportCamera, FlyMoveUsesTheLevelAxes) {
  ViewportCamera c;
  const Vec3 f = c.camera.forward();
  const Vec3 r = unit({f[1], -f[0], 0.0});  // f × (0, 0, 1)
  // The up axis is r × f, perpendicular to the view, not world_up itself. Here r is (1, 0, 0) and
  // v is (0, 2, 5) / √29, so moving down also shifts the eye in y.
  const Vec3 v = {r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2], r[0] * f[1] - r[1] * f[0]};
  const Vec3 start = c.camera.position;
  c.fly_move(2.0, 3.0, -1.0);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(c.camera.position[i], start[i] + 2.0 * f[i] + 3.0 * r[i] - v[i], 1e-12);
  // The target travels with the eye: the move changes neither orientation nor distance.
  expect_vec_near(sub(c.camera.target(), c.camera.position),
                  {c.camera.distance * f[0], c.camera.distance * f[1], c.camera.distance * f[2]}, 1e-12);

  // Looking straight down the level right axis falls back on the camera's own right.
  ViewportCamera down;
  // The view is parallel to world_up, so f × world_up is zero and cannot be normalised into a
  // right axis.
  down.camera = Camera::look_at({0.0, 0.0, 5.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 1.0});
  const Vec3 right = down.camera.right();
  down.fly_move(0.0, 1.0, 0.0);
  expect_vec_near(down.camera.position, {right[0], right[1], 5.0 + right[2]}, 1e-12);
}

TEST(ViewportCamera, ZoomToFitFramesTheMiddleSixtyPercent) {
  const ViewportCamera c = looking_along_y({0.0, -10.0, 0.0});
  std::vector<Vec3> pts;
  for (int i = 0; i < 10; ++i) pts.push_back({static_cast<double>(i), 4.0, 0.5 * i});
  const double t = std::tan(kPi / 8.0);
  // Ten points: the 20th and 80th percentiles are the sorted values at 2 and 8.
  // x: extent 6, centre 5; z: extent 3, centre 2.5; depth centre 4 (all at y = 4).
  const double d = std::max(1.2 * 6.0 / (2.0 * t), 1.2 * 3.0 / t);
  auto fit = c.compute_zoom_to_fit(pts, 2.0);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->second, d, 1e-12);
  expect_vec_near(fit->first, {5.0, 4.0 - d, 2.5}, 1e-12);

  // Points that are not finite do not move the frame.
  std::vector<Vec3> noisy = pts;
  noisy.insert(noisy.begin(), {kNaN, 0.0, 0.0});
  // Its x and z are finite, yet the point must be dropped whole; keeping those two would add zeros
  // to the sorted values and shift the percentiles.
  noisy.push_back({0.0, kInf, 0.0});
  noisy.push_back({-kInf, kNaN, 1.0});
  auto again = c.compute_zoom_to_fit(noisy, 2.0);
  ASSERT_TRUE(again);
  EXPECT_NEAR(again->second, d, 1e-12);
  expect_vec_near(again->first, fit->first, 1e-12);

  // The tall side decides in a narrow viewport.
  const double tp = std::tan(kPi / 8.0) / 0.5;
  // At aspect 0.5 the x term is 7.2 / t ≈ 17.4 and the z term 3.6 / (2t) ≈ 4.3, so the x extent
  // sets the distance.
  auto tall = c.compute_zoom_to_fit(pts, 0.5);
  ASSERT_TRUE(tall);
  EXPECT_NEAR(tall->second, std::max(1.2 * 6.0 / (0.5 * tp), 1.2 * 3.0 / tp), 1e-12);
}

TEST(ViewportCamera, ZoomToFitOfNoExtentOrNoPointsStaysFinite) {
  const ViewportCamera c = looking_along_y({0.0, -10.0, 0.0});
  const std::vector<Vec3> one{{1.0, 2.0, 3.0}};
  const std::vector<Vec3> same{{1.0, 2.0, 3.0}, {1.0, 2.0, 3.0}, {1.0, 2.0, 3.0}};
  for (const auto* pts : {&one, &same}) {
    auto fit = c.compute_zoom_to_fit(*pts, 1.5);
    ASSERT_TRUE(fit);
    // Without extent the computed distance is 0, so the minimum applies and the eye stops 0.1
    // short of the point, at y = 2 − 0.1.
    EXPECT_DOUBLE_EQ(fit->second, 0.1);
    expect_vec_near(fit->first, {1.0, 1.9, 3.0}, 1e-12);
  }
  EXPECT_FALSE(c.compute_zoom_to_fit({}, 1.5));
  const std::vector<Vec3> bad{{kNaN, 0.0, 0.0}, {kInf, 1.0, 1.0}};
  EXPECT_FALSE(c.compute_zoom_to_fit(bad, 1.5));
}

TEST(ViewportCamera, FitOfPositionsKeepsTheOrientation) {
  ViewportCamera c = looking_along_y({0.0, -10.0, 0.0});
  // A tilted world-up shows that maintain_z_up, passed as true below, has no effect when positions
  // decide the frame.
  c.world_up = unit({0.1, 0.0, 1.0});
  const std::vector<Vec3> pts{{0.0, 0.0, 0.0}, {2.0, 0.0, 0.0}};
  auto fit = c.compute_fit(pts, {}, true, 1.0);
  ASSERT_TRUE(fit);
  auto z = c.compute_zoom_to_fit(pts, 1.0);
  ASSERT_TRUE(z);
  expect_vec_near(fit->camera.position, z->first, 0.0);
  EXPECT_EQ(fit->camera.distance, z->second);
  EXPECT_TRUE(fit->camera.orientation == c.camera.orientation);
  expect_vec_near(fit->world_up, c.world_up, 0.0);
}

TEST(ViewportCamera, FitOfBearingsLooksAtTheDensestDirection) {
  ViewportCamera c;
  c.world_up = unit({0.0, 0.3, 1.0});
  const Vec3 default_eye{0.0, -5.0, 2.0};

  // Mostly one way: the mean direction.
  const std::vector<Vec3> one_way{{2.0, 0.0, 0.0}, {0.0, 3.0, 0.0}, {0.0, 0.0, 0.0}, {kNaN, 1.0, 0.0}};
  auto mean = c.compute_fit({}, one_way, true, 1.0);
  ASSERT_TRUE(mean);
  // Bearings are normalised before averaging; their raw sum (2, 3, 0) would point elsewhere. The
  // zero and NaN entries do not count.
  expect_vec_near(mean->camera.forward(), unit({1.0, 1.0, 0.0}), 1e-12);
  expect_vec_near(mean->camera.position, default_eye, 1e-12);
  expect_vec_near(mean->world_up, {0.0, 0.0, 1.0}, 0.0);

  // Two opposite clusters: the larger one, not the empty middle.
  const std::vector<Vec3> split{
      {1.0, 0.1, 0.0}, {1.0, -0.1, 0.0}, {1.0, 0.0, 0.1}, {-1.0, 0.0, 0.0}, {-1.0, 0.05, 0.0}};
  auto dense = c.compute_fit({}, split, false, 1.0);
  ASSERT_TRUE(dense);
  // The sum of the three unit bearings near +X, leaving out terms that are zero. The y parts
  // cancel, so the result is about (1, 0, 0.033); the two bearings near −X must not pull on it.
  const Vec3 want = unit({unit({1.0, 0.1, 0.0})[0] + unit({1.0, -0.1, 0.0})[0] + unit({1.0, 0.0, 0.1})[0],
                          unit({1.0, 0.1, 0.0})[1] + unit({1.0, -0.1, 0.0})[1], unit({1.0, 0.0, 0.1})[2]});
  expect_vec_near(dense->camera.forward(), want, 1e-12);
  // With maintain_z_up false the camera's tilted world-up is kept, where true gave plain +Z above.
  expect_vec_near(dense->world_up, c.world_up, 0.0);

  // Positions that are all unusable fall through to the bearings; nothing usable at all gives nothing.
  const std::vector<Vec3> bad_positions{{kNaN, 0.0, 0.0}};
  auto through = c.compute_fit(bad_positions, one_way, true, 1.0);
  ASSERT_TRUE(through);
  expect_vec_near(through->camera.forward(), unit({1.0, 1.0, 0.0}), 1e-12);
  // A bearing of length 1e-13 counts as having no direction, like the zero and infinite ones.
  const std::vector<Vec3> zero{{0.0, 0.0, 0.0}, {1e-13, 0.0, 0.0}, {kInf, 0.0, 0.0}};
  EXPECT_FALSE(c.compute_fit({}, zero, true, 1.0));
  EXPECT_FALSE(c.compute_fit({}, {}, true, 1.0));
}

TEST(ViewportCamera, ProjectionHelpersPlacePointsOnScreen) {
  ViewportCamera c = looking_along_y({0.0, -10.0, 0.0});
  const ScreenRect rect{{100.0f, 50.0f}, {500.0f, 250.0f}};  // 400 × 200, aspect 2
  const double t = std::tan(kPi / 8.0);

  auto centre = c.project_homogeneous({0.0, 0.0, 0.0}, 1.0, rect);
  ASSERT_TRUE(centre);
  EXPECT_FLOAT_EQ(centre->x, 300.0f);
  EXPECT_FLOAT_EQ(centre->y, 150.0f);
  // On the right edge and the top edge at depth 10.
  auto right_edge = c.project_homogeneous({10.0 * t * 2.0, 0.0, 0.0}, 1.0, rect);
  ASSERT_TRUE(right_edge);
  EXPECT_NEAR(right_edge->x, 500.0f, 1e-3);
  // Screen y grows downward, so the upper edge is min.y = 50. The visible half height at depth 10
  // is 10t.
  auto top_edge = c.project_homogeneous({0.0, 0.0, 10.0 * t}, 1.0, rect);
  ASSERT_TRUE(top_edge);
  EXPECT_NEAR(top_edge->y, 50.0f, 1e-3);
  // A direction at infinity ignores the eye's position.
  auto far = c.project_homogeneous({0.0, 1.0, 0.0}, 0.0, rect);
  ASSERT_TRUE(far);
  EXPECT_NEAR(far->x, 300.0f, 1e-4);
  // The eye is at y = −10, so this point lies 10 units behind it; the direction after it points
  // backward whatever the eye's position.
  EXPECT_FALSE(c.project_homogeneous({0.0, -20.0, 0.0}, 1.0, rect));
  EXPECT_FALSE(c.project_homogeneous({0.0, -1.0, 0.0}, 0.0, rect));

  // The unchecked helper takes its own aspect and does not clip to the rectangle.
  auto wide = c.project_to_screen_unchecked({10.0 * t * 4.0, 0.0, 0.0}, rect, 1.0);
  ASSERT_TRUE(wide);
  // At aspect 1 the half width is 10t, so the point sits at 4 half widths, x = 1100, well outside
  // the rectangle. The rectangle's own aspect of 2 would give 700.
  EXPECT_NEAR(wide->x, 300.0f + 4.0f * 200.0f, 1e-3);
}

TEST(ViewportCamera, LinesAreCutAtTheNearPlane) {
  ViewportCamera c = looking_along_y({0.0, 0.0, 0.0});
  c.near = 0.1;
  const ScreenRect rect{{0.0f, 0.0f}, {400.0f, 200.0f}};

  // The nearer end, at y = 0.05, is in front of the eye but closer than near = 0.1, so the whole
  // segment is rejected.
  EXPECT_FALSE(c.project_line_clipped({1.0, -5.0, 0.0}, {1.0, 0.05, 0.0}, rect));

  auto both = c.project_line_clipped({1.0, 5.0, 0.0}, {-1.0, 2.0, 1.0}, rect);
  ASSERT_TRUE(both);
  auto a = c.project_to_screen_unchecked({1.0, 5.0, 0.0}, rect, 2.0);
  auto b = c.project_to_screen_unchecked({-1.0, 2.0, 1.0}, rect, 2.0);
  EXPECT_FLOAT_EQ(both->first.x, a->x);
  EXPECT_FLOAT_EQ(both->second.y, b->y);

  // From (1, 5, 0) in front to (1, −5, 0) behind: the segment crosses the near plane at y = 0.1.
  for (const bool reversed : {false, true}) {
    const Vec3 front{1.0, 5.0, 0.0};
    const Vec3 back{1.0, -5.0, 0.0};
    auto cut =
        reversed ? c.project_line_clipped(back, front, rect) : c.project_line_clipped(front, back, rect);
    ASSERT_TRUE(cut);
    // The cut end keeps the place of the endpoint it replaces, so the pair stays in the order a,
    // b.
    const ImVec2 crossing = reversed ? cut->first : cut->second;
    // At the crossing x is 1 and the depth 0.1, giving about 12.07 half widths and a screen x near
    // 2614: cutting at the near plane does not cut at the rectangle.
    const double ndc_x = 1.0 / (std::tan(kPi / 8.0) * 2.0) / 0.1;
    EXPECT_NEAR(crossing.x, 200.0 + ndc_x * 200.0, 1e-2);
    EXPECT_NEAR(crossing.y, 100.0, 1e-3);
  }
}

}  // namespace viewport_camera_tests
}  // namespace vyo_explorer::viewer_3d::camera
