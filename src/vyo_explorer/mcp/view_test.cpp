/*
 * Tests set_view against a small scene of two reconstructions and a camera with simple
 * coordinates, so expected positions can be worked out by hand. Each test sends commands through
 * the scene's helper and then looks at the viewer, the rendered view document, the last log row or
 * the refusal sentence. Several tests send a series of commands to one scene, where each step
 * starts from the camera the step before left, so their order matters. The last test also steps
 * the animation by hand to see where an ease ends.
 */
#include "vyo_explorer/mcp/view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include "orvane_archive_io/json_writer.hpp"
#include "orvane_core/bench/bench.hpp"
#include "vyo_explorer/mcp/render.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::mcp {
namespace {

using orvane_archive_io::json_value_text;
using orvane_core_base::geometry::Vec3;

struct ViewScene {
  state::AppState app;
  viewer_3d::Viewer3D viewer;
  scene::ReconId a, b;

  ViewScene() {
    a = app.append_node(scene::SceneNode::create("a", std::nullopt, testing::four_cameras()));
    auto second = testing::four_cameras(true);
    second.content_hash.content_xxh128 = "b2c3d4e5f60718293a4b5c6d7e8f9012";
    b = app.append_node(scene::SceneNode::create("b", std::nullopt, std::move(second)));
    // Commands that name no reconstruction resolve to this one, which is what the look-through and
    // point cases without a label rely on.
    app.selected_recon = a;
    viewer.viewport_px = {800, 600};
    // The default orientation looks along -Z. From (0, 0, 5) with distance 4 the orbit target is
    // therefore (0, 0, 1).
    viewer.camera.camera.orientation = {};
    viewer.camera.camera.position = {0.0, 0.0, 5.0};
    viewer.camera.camera.distance = 4.0;
    viewer.camera.world_up = {0.0, 1.0, 0.0};
  }
  // Jumps unless asked to ease, so most tests can read the final camera right after the call.
  std::expected<Json, ToolError> set(const ViewCommand& v, bool animate = false) {
    return view::set_view(app, viewer, v, animate);
  }
  // The view as text, so that two states can be compared with a single equality. The refusal cases
  // use it to show that nothing moved.
  std::string doc() const { return json_value_text(render::view(app, viewer)); }
  const action_log::Entry& last_row() const { return app.action_log.entries().back(); }
  // Goes up by one for a written row, which lets a test tell "no row" from "one row".
  std::uint64_t revision() const { return app.action_log.last_revision(); }
};

view_command::Place placing(Placement p) { return view_command::Place{std::move(p)}; }

// A tolerance of 0.0 asks for exact equality, which some callers use for values that should be
// stored unchanged.
void expect_near3(const Vec3& a, const Vec3& b, double tolerance) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "component " << i;
}

TEST(SetView, ChecksEveryValueBeforeAnyChange) {
  struct Case {
    const char* what;
    ViewCommand view;
    // Set on the camera before the call, because a placement without its own roll takes this one.
    // The same forward of (0, 0, 1) is fine with y and parallel with z.
    Vec3 world_up;
    std::optional<std::string> refusal;  // none: accepted
  };
  const Vec3 y{0.0, 1.0, 0.0}, z{0.0, 0.0, 1.0};
  const std::string same = "position and target are the same point \u2014 the view has no direction.";
  const std::string parallel = "up is parallel to the view direction \u2014 the roll is undefined.";
  const std::string distance = "target_distance must be greater than zero.";
  // The cases sit on both sides of each limit. A gap of 1e-12 between position and target is
  // accepted because that pair is tested against exactly zero, while an up of length 1e-10 falls
  // under the 1e-9 limit for directions. The two placements with a bad field of view also carry a
  // valid position, to show that it is not applied.
  const std::vector<Case> cases{
      {"fov 4.99", view_command::Fov{4.99}, y, "fov_short_axis_deg must be between 5 and 160 degrees \u2014 got 4.99."},
      {"fov 5", view_command::Fov{5.0}, y, std::nullopt},
      {"fov 160", view_command::Fov{160.0}, y, std::nullopt},
      {"fov 200", view_command::Fov{200.0}, y, "fov_short_axis_deg must be between 5 and 160 degrees \u2014 got 200."},
      {"fov NaN", view_command::Fov{std::nan("")}, y,
       "fov_short_axis_deg must be between 5 and 160 degrees \u2014 got NaN."},
      {"same point", placing({.position = Vec3{0, 0, 0}, .target = Vec3{0, 0, 0}}), y, same},
      {"a hair apart", placing({.position = Vec3{0, 0, 0}, .target = Vec3{0, 0, 1e-12}}), y, std::nullopt},
      {"forward along world up", placing({.forward = Vec3{0, 0, 1}}), z, parallel},
      {"look-at along world up", placing({.position = Vec3{0, 0, 0}, .target = Vec3{0, 0, 3}}), z, parallel},
      {"forward with up", placing({.forward = Vec3{0, 0, 1}, .up = Vec3{0, 1, 0}}), z, std::nullopt},
      {"forward of no length", placing({.forward = Vec3{0, 0, 0}}), y,
       "forward has no direction \u2014 expected a non-zero vector."},
      {"up of no length", placing({.forward = Vec3{1, 0, 0}, .up = Vec3{0, 0, 1e-10}}), y,
       "up has no direction \u2014 expected a non-zero vector."},
      {"up not finite", placing({.forward = Vec3{1, 0, 0}, .up = Vec3{0, std::numeric_limits<double>::infinity(), 0}}), y,
       "up has no direction \u2014 expected a non-zero vector."},
      {"distance 0", placing({.target_distance = 0.0}), y, distance},
      {"distance -1", placing({.target_distance = -1.0}), y, distance},
      {"distance NaN", placing({.target_distance = std::nan("")}), y, distance},
      {"distance 1e-300", placing({.target_distance = 1e-300}), y, std::nullopt},
      {"orientation of zeros",
       placing({.position = Vec3{1, 2, 3}, .orientation_wxyz = std::array{0.0, 0.0, 0.0, 0.0}, .target_distance = 2.0}),
       y, "orientation_wxyz is not a rotation \u2014 expected four finite numbers that are not all zero."},
      {"orientation not finite",
       placing({.position = Vec3{1, 2, 3}, .orientation_wxyz = std::array{std::nan(""), 0.0, 0.0, 0.0}, .target_distance = 2.0}),
       y, "orientation_wxyz is not a rotation \u2014 expected four finite numbers that are not all zero."},
      {"world_up of no length",
       placing({.position = Vec3{1, 2, 3}, .orientation_wxyz = std::array{1.0, 0.0, 0.0, 0.0}, .target_distance = 2.0,
                .world_up = Vec3{0, 0, 0}}),
       y, "world_up has no direction \u2014 expected a non-zero vector."},
      {"placement with fov 300", placing({.position = Vec3{7, 7, 7}, .fov_short_axis_deg = 300.0}), y,
       "fov_short_axis_deg must be between 5 and 160 degrees \u2014 got 300."},
      {"placement with fov 2.5", placing({.position = Vec3{7, 7, 7}, .fov_short_axis_deg = 2.5}), y,
       "fov_short_axis_deg must be between 5 and 160 degrees \u2014 got 2.5."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh scene for each case, so an accepted command cannot affect the next one.
    ViewScene s;
    s.viewer.camera.world_up = c.world_up;
    // A running ease is stopped by every call, a refused one too.
    s.viewer.animation = viewer_3d::CameraAnimation::starting_from(s.viewer.camera, 0.0);
    // Taken with the ease already set up, so the comparison below covers just what the call itself
    // does.
    const std::string before = s.doc();
    const std::uint64_t revision = s.revision();
    const auto answer = s.set(c.view);
    EXPECT_TRUE(s.viewer.animation.idle());
    if (c.refusal) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().sentence(), *c.refusal);
      EXPECT_EQ(s.doc(), before);
      // Looked at on the viewer directly, as a refused placement with an up vector must not have
      // switched it off.
      EXPECT_TRUE(s.viewer.maintain_z_up);
      EXPECT_EQ(s.revision(), revision);
    } else {
      ASSERT_TRUE(answer) << answer.error().sentence();
      // The reply has to match a document rendered afterwards, which ties it to the camera as the
      // call left it.
      EXPECT_EQ(json_value_text(answer->as_object().at("view")), s.doc());
      EXPECT_EQ(s.revision(), revision + 1);
    }
  }
}

TEST(SetView, FieldOfViewRowsAndTheirSubject) {
  ViewScene s;
  ASSERT_TRUE(s.set(view_command::Fov{45.0}));
  // The row has one fixed decimal, while refusals use plain_decimal and would write 45.
  EXPECT_EQ(s.last_row().text, "Field of view 45.0\u00b0");
  // The subject that the form returns arrives in the log entry as its key.
  EXPECT_EQ(s.last_row().key, std::optional<std::string_view>("field of view"));
  EXPECT_EQ(s.last_row().kind, action_log::Kind::View);
  // 45 * pi / 180 is pi / 4, so the value was converted to radians.
  EXPECT_DOUBLE_EQ(s.viewer.camera.fov_short_axis, std::numbers::pi / 4.0);
  ASSERT_TRUE(s.set(view_command::Fov{160.0}));
  EXPECT_EQ(s.last_row().text, "Field of view 160.0\u00b0");
  EXPECT_EQ(view::plain_decimal(5.0), "5");
  EXPECT_EQ(view::plain_decimal(2.5), "2.5");
  // A general format would switch to an exponent here; fixed notation writes out the digits.
  EXPECT_EQ(view::plain_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(view::plain_decimal(0.0001), "0.0001");
}

TEST(SetView, TheDerivedFormsMoveTheCameraAsTheirPiecesSay) {
  ViewScene s;
  // Kept by value, because the next command changes the camera it is computed from.
  const Vec3 target0 = s.viewer.camera.camera.target();  // (0, 0, 1)

  // Dolly: the target stays, the eye slides along the axis.
  ASSERT_TRUE(s.set(placing({.target_distance = 1e-300})));
  // The eye is set to the target minus 1e-300 times forward, which in doubles is the target
  // itself, so target and eye coincide here.
  expect_near3(s.viewer.camera.camera.target(), target0, 1e-12);
  EXPECT_EQ(s.viewer.camera.camera.distance, 1e-300);
  EXPECT_EQ(s.last_row().text, "Camera placed");
  EXPECT_EQ(s.last_row().key, std::optional<std::string_view>("camera"));

  // The eye moves and the target with it.
  ASSERT_TRUE(s.set(placing({.target_distance = 4.0})));
  // The distance is 4 again by now. With forward still (0, 0, -1), the target is (1, 2, 3) + 4 *
  // (0, 0, -1) = (1, 2, -1).
  ASSERT_TRUE(s.set(placing({.position = Vec3{1, 2, 3}})));
  expect_near3(s.viewer.camera.camera.target(), {1, 2, -1}, 1e-12);

  // The target given: the eye backs off along the kept orientation.
  ASSERT_TRUE(s.set(placing({.target = Vec3{0, 0, 0}})));
  // (0, 0, 0) - 4 * (0, 0, -1) puts the eye at (0, 0, 4).
  expect_near3(s.viewer.camera.camera.position, {0, 0, 4}, 1e-12);

  // Orbit: a new direction around the old target at the old distance.
  ASSERT_TRUE(s.set(placing({.forward = Vec3{3, 0, 0}})));
  // The forward of (3, 0, 0) is scaled to length 1; its length has no effect on the distance.
  expect_near3(s.viewer.camera.camera.forward(), {1, 0, 0}, 1e-12);
  // The old target (0, 0, 0) minus 4 * (1, 0, 0). Had the target been read after the turn, the eye
  // would end up elsewhere.
  expect_near3(s.viewer.camera.camera.position, {-4, 0, 0}, 1e-12);
  expect_near3(s.viewer.camera.camera.up(), {0, 1, 0}, 1e-12);

  // Look-at: direction and distance from the two points, a hair apart is enough.
  ASSERT_TRUE(s.set(placing({.position = Vec3{0, 0, 0}, .target = Vec3{0, 0, 1e-12}})));
  expect_near3(s.viewer.camera.camera.forward(), {0, 0, 1}, 1e-12);
  // No target_distance was given, so the length between the two points becomes the orbit distance.
  EXPECT_EQ(s.viewer.camera.camera.distance, 1e-12);
  EXPECT_TRUE(s.viewer.maintain_z_up) << "no up was given";

  // A roll along with the direction: the world up follows it, and Maintain Z-up goes off.
  s.viewer.camera.world_up = {0, 0, 1};
  // World up was just set to +Z, so this forward would be refused as parallel without an up of its
  // own. The given up takes over and is scaled from (0, 2, 0) to (0, 1, 0).
  ASSERT_TRUE(s.set(placing({.forward = Vec3{0, 0, 1}, .up = Vec3{0, 2, 0}})));
  expect_near3(s.viewer.camera.world_up, {0, 1, 0}, 0.0);
  expect_near3(s.viewer.camera.camera.up(), {0, 1, 0}, 1e-12);
  EXPECT_FALSE(s.viewer.maintain_z_up);
  // and a later up of +Z leaves it off.
  ASSERT_TRUE(s.set(placing({.forward = Vec3{1, 0, 0}, .up = Vec3{0, 0, 1}})));
  // An up of +Z has no tilt, and then the flag is left alone rather than switched on.
  EXPECT_FALSE(s.viewer.maintain_z_up);
}

TEST(SetView, TheExactFormRestoresAViewRead) {
  ViewScene s;
  // A view somewhere, looked through an image.
  ASSERT_TRUE(s.set(view_command::LookThrough{"b", CameraImageSel(camera_image_sel::Index{2})}));
  // Looking through an image gives a pose that is not the simple starting one, so the round trip
  // has something real to restore.
  ASSERT_TRUE(s.viewer.camera_view);
  // The restore is built from the rendered document alone, as a client would do it, and not from
  // the viewer's own fields.
  const Json read = render::view(s.app, s.viewer);
  const auto& o = read.as_object();
  const auto vec = [&](const char* key) {
    const auto& a = o.at(key).as_array();
    return Vec3{a[0].as_double(), a[1].as_double(), a[2].as_double()};
  };
  const auto& q = o.at("orientation_wxyz").as_array();
  // Position, orientation, distance and world up together fix the camera. The field of view is
  // left out and is not compared below.
  const Placement back{.position = vec("position"),
                       .orientation_wxyz = std::array{q[0].as_double(), q[1].as_double(), q[2].as_double(), q[3].as_double()},
                       .target_distance = o.at("target_distance").as_double(),
                       .world_up = vec("world_up")};
  // A copy of the camera to compare with, since the viewer's own is about to move.
  const viewer_3d::camera::ViewportCamera there = s.viewer.camera;

  // Moves the camera elsewhere first; without this the restore could pass by doing nothing.
  ASSERT_TRUE(s.set(view_command::Fit{std::nullopt}));
  ASSERT_TRUE(s.set(placing(back)));
  EXPECT_EQ(s.last_row().text, "Camera restored");
  EXPECT_FALSE(s.viewer.camera_view) << "the explicit camera always leaves camera view";
  // Position and distance are stored just as given, so they must match exactly.
  expect_near3(s.viewer.camera.camera.position, there.camera.position, 0.0);
  expect_near3(s.viewer.camera.world_up, there.world_up, 1e-15);
  EXPECT_EQ(s.viewer.camera.camera.distance, there.camera.distance);
  // The quaternion is divided by its length on the way in, which can change the last bits, hence
  // the small tolerance. World up above has the same reason.
  EXPECT_NEAR(s.viewer.camera.camera.orientation.w, there.camera.orientation.w, 1e-15);
  EXPECT_NEAR(s.viewer.camera.camera.orientation.x, there.camera.orientation.x, 1e-15);
  EXPECT_NEAR(s.viewer.camera.camera.orientation.y, there.camera.orientation.y, 1e-15);
  EXPECT_NEAR(s.viewer.camera.camera.orientation.z, there.camera.orientation.z, 1e-15);

  // Two, normalised.
  ASSERT_TRUE(s.set(placing({.position = Vec3{1, 2, 3}, .orientation_wxyz = std::array{2.0, 0.0, 0.0, 0.0},
                             .target_distance = 2.0})));
  const auto& r = s.viewer.camera.camera.orientation;
  // (2, 0, 0, 0) has length 2, and 2 / 2 gives exactly 1, so plain equality works.
  EXPECT_EQ((std::array{r.w, r.x, r.y, r.z}), (std::array{1.0, 0.0, 0.0, 0.0}));
}

TEST(SetView, TheOtherFormsAndTheirRows) {
  ViewScene s;
  // Fit: the drawn nodes, a hidden node by its label, nothing when everything is hidden.
  ASSERT_TRUE(s.set(view_command::Fit{std::nullopt}));
  EXPECT_EQ(s.last_row().text, "Framed the scene");
  // Framing names no subject, unlike the field of view and placement rows.
  EXPECT_FALSE(s.last_row().key);
  // From here on no node is drawn. The whole scene can then no longer be framed, but a node named
  // by its label still can.
  for (scene::SceneNode& n : s.app.nodes) n.visible = false;
  auto refused = s.set(view_command::Fit{std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence(), "Nothing is drawn \u2014 there are no points to frame.");
  ASSERT_TRUE(s.set(view_command::Fit{"b"}));
  EXPECT_EQ(s.last_row().text, "Framed b");
  refused = s.set(view_command::Fit{"c"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence(), "No loaded reconstruction is labelled \"c\" \u2014 loaded: \"a\", \"b\".");
  s.viewer.viewport_px = {0, 0};
  // The label is valid, so the refusal can only come from the empty viewport.
  refused = s.set(view_command::Fit{"b"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence(),
            "The 3D viewport has not been laid out yet \u2014 there is no aspect ratio to frame against.");
  s.viewer.viewport_px = {800, 600};

  // Look through, then out again; leaving when not looking through is fine too.
  ASSERT_TRUE(s.set(view_command::LookThrough{std::nullopt, CameraImageSel(camera_image_sel::Index{1})}));
  // rfind with position 0 looks at the start only, so this is a test for a prefix.
  EXPECT_EQ(s.last_row().text.rfind("Looking through ", 0), 0u);
  ASSERT_TRUE(s.viewer.camera_view);
  // The image index is counted from 0, so Index{1} is the second image.
  EXPECT_EQ(s.viewer.camera_view->image, 1u);
  // The field of view alone keeps the look-through.
  ASSERT_TRUE(s.set(view_command::Fov{30.0}));
  EXPECT_TRUE(s.viewer.camera_view);
  // The first round leaves the look-through; the second starts outside camera view and must still
  // be accepted and write its row.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(s.set(view_command::ExitCameraView{}));
    EXPECT_EQ(s.last_row().text, "Left camera view");
    EXPECT_FALSE(s.viewer.camera_view);
  }

  // A finite point comes to the middle, as the orbit target; a deleted one is not on screen.
  ASSERT_TRUE(s.set(view_command::Point{PointQuery(point_query::Index{7})}));
  // Computed anew from the scene, so the expected target does not come from the camera code under
  // test.
  const auto where = scene::world_point(s.app.nodes, s.a, 7);
  ASSERT_TRUE(std::holds_alternative<scene::WorldPosition>(where));
  expect_near3(s.viewer.camera.camera.target(), std::get<scene::WorldPosition>(where).xyz, 1e-9);
  EXPECT_EQ(s.last_row().text, "Centred on point " + scene::point_id(*s.app.node(s.a), 7));
  // The move for a point may start an animation of its own. The call takes its end values and
  // stops it, so none is left running.
  EXPECT_TRUE(s.viewer.animation.idle()) << "the viewer's own move was taken at once";
}

TEST(SetView, LooksThroughABenchObservationTowardIt) {
  namespace cb = orvane_core::bench;
  ViewScene s;
  cb::EditableTrack seeded, unplaced;
  // Placed on image 1 by a seed alone, at pixel (320, 240). That is enough for a view toward it.
  cb::Observation o;
  o.image = 1;
  o.cluster = cb::ClusterMeasurement::seed({320.0, 240.0}, cb::Shape2{{{2.0, 0.0}, {0.0, 1.0}}});
  seeded.observations.push_back(o);
  // A default observation, with neither a measurement nor a seed, for the refusal about a missing
  // place.
  unplaced.observations.push_back(cb::Observation{});
  // put returns a pair whose first part is the new bench, so the second call builds on the result
  // of the first.
  const auto bench = cb::Bench{}.put("A", seeded).first.put("E", unplaced).first;
  s.app.node(s.a)->history.replace_current_bench(std::make_shared<const cb::Bench>(bench));
  // Taken after the bench is in place, so a difference later on could come only from the commands.
  const std::string before = s.doc();

  // In order: no track named and none focused, an unknown track, an observation index equal to the
  // count of 1, and an observation that has no place yet.
  const std::vector<std::pair<view_command::BenchObservation, std::string>> refusals{
      {{"a", std::nullopt, 0},
       "No item on a's bench is focused. Name one with track, focus one with focus_bench_item, or put one on with "
       "create_bench_track or create_bench_cluster."},
      {{"a", "Z", 0}, "Nothing on the bench is called Z; on it: A, E."},
      {{"a", "A", 1}, "A has 1 observations; there is no observation 1."},
      {{"a", "E", 0},
       "Observation 0 of E has no place in its image yet -- nothing has measured it and it carries no seed. "
       "sight_bench_observation places it."},
  };
  for (const auto& [asked, sentence] : refusals) {
    const auto refused = s.set(asked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence(), sentence);
    // All refusals share one scene, so this also shows that none of them leaves anything behind
    // for the next.
    EXPECT_EQ(s.doc(), before);
  }
  ASSERT_TRUE(s.set(view_command::BenchObservation{"a", "A", 0}));
  ASSERT_TRUE(s.viewer.camera_view);
  EXPECT_EQ(s.viewer.camera_view->image, 1u);
  // The name is read from entry 1 of the image table, the image the seeded observation was put on.
  EXPECT_EQ(s.last_row().text, fmt::format("Looking through {} toward bench observation 0",
                                           s.app.node(s.a)->recon().image_table.images[1].name));
}

TEST(SetView, AnAnimatedCallRepliesWithItsEndAndEasesThere) {
  // Two equal scenes get the same placement, one as a jump and one as an ease, so the jump
  // supplies the expected end.
  ViewScene still, eased;
  const Placement p{.position = Vec3{2, -3, 1}, .target = Vec3{0, 0, 0}, .fov_short_axis_deg = 60.0};
  const auto jumped = still.set(placing(p));
  const std::string before = eased.doc();
  const auto animated = eased.set(placing(p), true);
  ASSERT_TRUE(jumped && animated);
  // The eased call answers with its end camera although the viewport has not moved yet.
  EXPECT_EQ(json_value_text(*animated), json_value_text(*jumped));
  // The old camera was put back after the reply was rendered, and the pending animation holds the
  // way to the new one.
  EXPECT_EQ(eased.doc(), before) << "the viewport still shows the old view";
  EXPECT_EQ(eased.last_row().text, "Camera placed");
  ASSERT_FALSE(eased.viewer.animation.idle());
  // The viewer plays it: started on the next frame, there after its duration.
  viewer_3d::step_animation(eased.viewer.animation, eased.viewer.camera, eased.viewer.camera_view, 10.0);
  // The first step, at time 10, only starts the pending ease; by time 11 it has run out and the
  // camera is at its end.
  viewer_3d::step_animation(eased.viewer.animation, eased.viewer.camera, eased.viewer.camera_view, 11.0);
  EXPECT_TRUE(eased.viewer.animation.idle());
  expect_near3(eased.viewer.camera.camera.position, still.viewer.camera.camera.position, 1e-12);
  expect_near3(eased.viewer.camera.camera.forward(), still.viewer.camera.camera.forward(), 1e-12);
  EXPECT_DOUBLE_EQ(eased.viewer.camera.fov_short_axis, still.viewer.camera.fov_short_axis);

  // Into an image with an ease: out of camera view on the way, in it at the end.
  ViewScene through;
  ASSERT_TRUE(through.set(view_command::LookThrough{"a", CameraImageSel(camera_image_sel::Index{0})}, true));
  // The scene was not looking through anything before the call, so the two ends do not share an
  // image and camera view stays off during the ease.
  EXPECT_FALSE(through.viewer.camera_view);
  viewer_3d::step_animation(through.viewer.animation, through.viewer.camera, through.viewer.camera_view, 0.0);
  viewer_3d::step_animation(through.viewer.animation, through.viewer.camera, through.viewer.camera_view, 1.0);
  // Set by the animation when it finishes, from the look-through state it was given for its end.
  ASSERT_TRUE(through.viewer.camera_view);
  EXPECT_EQ(through.viewer.camera_view->image, 0u);
}

}  // namespace
}  // namespace vyo_explorer::mcp
