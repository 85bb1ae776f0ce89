/*
 * Checks the rendered documents as exact text where the whole layout matters, and field by field
 * where one rule is at stake. `Scene` supplies two loaded nodes and a viewer with simple camera
 * values; tests set its fields directly and then render. `node_text` and `view_text` hold the
 * expected JSON with holes for the parts that vary, so a key added to or renamed in the builders
 * has to change there too. The last tests cover `read`, whose background summary goes into the
 * scene document.
 */
#include "vyo_explorer/mcp/render.hpp"

#include <gtest/gtest.h>

#include "vyo_explorer/mcp/bench/index_files.hpp"

#include <chrono>
#include <cmath>
#include <numbers>

#include "orvane_archive_io/json_writer.hpp"
#include "vyo_explorer/mcp/dispatch.hpp"
#include "vyo_explorer/mcp/read.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"
#include "vyo_explorer/window/fake_window_host.hpp"

namespace vyo_explorer::mcp {
namespace {

using orvane_archive_io::json_value_text;

// Node a has no path, while b has a path and its own content hash, so one document shows both
// forms. b is appended last, which lets a test close it with `pop_back`.
struct Scene {
  state::AppState app;
  viewer_3d::Viewer3D viewer;
  scene::ReconId a, b;

  Scene() {
    a = app.append_node(scene::SceneNode::create("a", std::nullopt, testing::four_cameras()));
    auto second = testing::four_cameras(true);
    second.content_hash.content_xxh128 = "b2c3d4e5f60718293a4b5c6d7e8f9012";
    b = app.append_node(scene::SceneNode::create("b", std::filesystem::path("/data/b.zuvo"), std::move(second)));
    viewer.camera.camera.orientation = {};
    viewer.camera.camera.position = {0.0, 0.0, 5.0};
    // With the identity orientation the camera looks down -z, so from z = 5 a distance of 4 puts
    // the target at z = 1, the value written in `view_text`.
    viewer.camera.camera.distance = 4.0;
    viewer.camera.world_up = {0.0, 1.0, 0.0};
    viewer.camera.fov_short_axis = std::numbers::pi / 2.0;
    viewer.camera.near = 0.25;
  }
};

// `path` and `tint` go in as raw JSON, so callers pass either null or text with its own quotes;
// `label` and `hash` are quoted by the template. Doubled braces are fmt's escape for a single one.
// The transform and the display flags other than `drawn` are fixed, so this fits only nodes that
// keep those defaults.
std::string node_text(std::string_view label, std::string_view hash, std::string_view path, int points, int observations,
                      bool drawn, std::string_view tint) {
  return fmt::format(
      R"({{"content_hash":"{}","counts":{{"camera_images":4,"camera_intrinsics":1,"observations":{},"points":{},)"
      R"("points_at_infinity":0}},"display":{{"drawn":{},"interactive":true,"show_camera_images":true,)"
      R"("show_patches":true,"show_points":true,"show_points_at_infinity":true,"tint":{},"visible":true}},)"
      R"("feature_source":"embedded_patches","has_patch_data":false,"index_files":{{}},"label":"{}","path":{},)"
      R"("transform":{{"rotation_wxyz":[1.0,0.0,0.0,0.0],"scale":1.0,"translation":[0.0,0.0,0.0]}},)"
      R"("transformed":false}})",
      hash, observations, points, drawn, tint, label, path);
}

// `fovs` is a fragment holding both field-of-view members, while `px` and `through` are complete
// JSON values. The pose numbers repeat those set in the `Scene` constructor and must change with
// them.
std::string view_text(std::string_view fovs, std::string_view px, std::string_view through) {
  return fmt::format(
      R"({{"derived":{{"forward":[0.0,0.0,-1.0],{},"target":[0.0,0.0,1.0],"up":[0.0,1.0,0.0],)"
      R"("viewport_px":{}}},"fov_short_axis_deg":90.0,"looking_through":{},"near":0.25,)"
      R"("orientation_wxyz":[1.0,0.0,0.0,0.0],"position":[0.0,0.0,5.0],"target_distance":4.0,)"
      R"("world_up":[0.0,1.0,0.0]}})",
      fovs, px, through);
}

TEST(RenderScene, TwoNodesByteForByteAndAfterAClose) {
  Scene s;
  // a carries no content hash; b carries one.
  const std::string hash_a = "00000000";
  // State is set directly on the app and no action is recorded for it, which is why the expected
  // status message is null.
  s.app.solo = s.b;
  s.app.node(s.b)->tint = &scene::TINT_PALETTE[0];
  s.app.selected_recon = s.b;
  s.app.selected_image = scene::ImageRef{s.b, 2};
  // b has 26 points, so index 25 is its last one; the expected id joins the first eight hash
  // characters to that index.
  s.app.selected_point = state::PointRef{s.b, 25};
  s.viewer.camera_view = viewer_3d::CameraView{{}, s.b.value, 1};
  const std::uint64_t revision = s.app.action_log.last_revision();
  const std::string title = s.app.window_title();

  const std::string a = node_text("a", hash_a, "null", 25, 100, false, "null");
  const std::string b = node_text("b", "b2c3d4e5", "\"/data/b.zuvo\"", 26, 101, true, "\"Orange\"");
  // Text passed as an argument is not parsed by fmt, so the `through` value uses single braces.
  // Its double backslash is the JSON escape for the one backslash in the image name.
  const std::string expected = fmt::format(
      R"({{"action_log_revision":{},"background_task":null,"scene":[{},{}],)"
      R"("selection":{{"camera_image":{{"index":2,"name":"shots/day1/cam_c.jpg","reconstruction_label":"b"}},)"
      R"("camera_intrinsics":null,"point":{{"id":"pt3d_b2c3d4e5_25","index":25,"reconstruction_label":"b"}},)"
      R"("reconstruction_label":"b"}},"solo":"b","status_message":null,"view":{},"window":null,"window_title":"{}"}})",
      revision, a, b,
      view_text(R"("fov_horizontal_deg":null,"fov_vertical_deg":null)", "[0,0]",
                R"({"camera_image_index":1,"name":"shots/day1\\cam_b.jpg","reconstruction_label":"b"})"),
      title);
  // Comparing the whole text also fixes the key order, which is by name and not by order of
  // assignment in the builder, and the number format, such as 1.0 for a real and 4 for a count.
  EXPECT_EQ(json_value_text(render::scene(s.app, s.viewer)), expected);

  // Closing b leaves its references in place; each turns to null where it pointed.
  s.app.nodes.pop_back();
  // The solo still holds b's id after the close, so a stays undrawn even though the document's
  // `solo` is null. Indices stay too, because they come from the stored references.
  const std::string gone = fmt::format(
      R"({{"action_log_revision":{},"background_task":null,"scene":[{}],)"
      R"("selection":{{"camera_image":{{"index":2,"name":null,"reconstruction_label":null}},)"
      R"("camera_intrinsics":null,"point":{{"id":null,"index":25,"reconstruction_label":null}},)"
      R"("reconstruction_label":null}},"solo":null,"status_message":null,"view":{},"window":null,"window_title":"{}"}})",
      s.app.action_log.last_revision(), node_text("a", hash_a, "null", 25, 100, false, "null"),
      view_text(R"("fov_horizontal_deg":null,"fov_vertical_deg":null)", "[0,0]",
                R"({"camera_image_index":1,"name":null,"reconstruction_label":null})"),
      s.app.window_title());
  EXPECT_EQ(json_value_text(render::scene(s.app, s.viewer)), gone);
}

TEST(RenderScene, GetSceneAnswersWithTheDocument) {
  Scene s;
  ViewportView view;
  // The view only points at the fixture's viewer, so `s` has to outlive the agent.
  view.viewer = &s.viewer;
  vyo_explorer::window::FakeWindowHost host;
  dock::WindowRecord record;
  Agent agent{s.app, view, host, record};
  const Outcome outcome = apply_with_window(agent, commands::GetScene{});
  // `result` and `json` point into `outcome`, which therefore has to stay alive until the
  // comparison is done.
  const auto* result = std::get_if<ToolResult>(&outcome);
  ASSERT_TRUE(result != nullptr && result->has_value());
  const auto& json = std::get<ToolOutput::JsonOutput>((*result)->value).json;
  // The scene tool's document carries each node's index files.
  EXPECT_EQ(json_value_text(json), json_value_text(render::scene(s.app, s.viewer, std::nullopt, bench::index_files)));
}

TEST(RenderScene, NothingLoaded) {
  state::AppState app;
  viewer_3d::Viewer3D viewer;
  // Kept in a named variable because `find` returns pointers into the document.
  const Json doc = render::scene(app, viewer);
  EXPECT_EQ(json_value_text(*doc.find("scene")), "[]");
  EXPECT_TRUE(doc.find("solo")->is_null());
  EXPECT_EQ(json_value_text(*doc.find("selection")),
            R"({"camera_image":null,"camera_intrinsics":null,"point":null,"reconstruction_label":null})");
}

TEST(RenderView, FieldsOfViewFromTheShortSide) {
  Scene s;
  s.viewer.camera.fov_short_axis = 45.0 * std::numbers::pi / 180.0;
  // The expected wide angle is worked out apart from the builder: tan(22.5 degrees) is about
  // 0.414, times 16/9 about 0.736, whose arctangent doubled is about 72.73 degrees.
  const double t = std::tan(22.5 * std::numbers::pi / 180.0);
  const double wide = 2.0 * std::atan(t * 16.0 / 9.0) * 180.0 / std::numbers::pi;  // about 72.73
  struct Case {
    std::array<std::uint32_t, 2> px;
    double horizontal, vertical;
  };
  // Landscape, portrait and square: the 45 degrees must stay with the short side, and the square
  // must give it on both axes. The width is streamed so that a failure names its case.
  for (const Case& c : {Case{{1600, 900}, wide, 45.0}, Case{{900, 1600}, 45.0, wide}, Case{{500, 500}, 45.0, 45.0}}) {
    s.viewer.viewport_px = c.px;
    const Json doc = render::view(s.app, s.viewer);
    const Json& d = *doc.find("derived");
    EXPECT_NEAR(d.find("fov_horizontal_deg")->as_double(), c.horizontal, 1e-9) << c.px[0];
    EXPECT_NEAR(d.find("fov_vertical_deg")->as_double(), c.vertical, 1e-9) << c.px[0];
    EXPECT_NEAR(doc.find("fov_short_axis_deg")->as_double(), 45.0, 1e-12);
  }
  // Holds the computed expectation against a plain number, so that a slip in the formula above
  // cannot go unnoticed.
  EXPECT_NEAR(wide, 72.73, 0.01);
}

TEST(RenderScene, DrawnFollowsTheSolo) {
  Scene s;
  // Renders again on each call, so it sees the latest changes; `i` is the node's place in append
  // order.
  auto drawn = [&](std::size_t i) {
    const Json doc = render::scene(s.app, s.viewer);
    return doc.find("scene")->as_array()[i].find("display")->find("drawn")->as_bool();
  };
  s.app.solo = s.a;
  // Now a is the solo but hidden, and b is visible but not the solo, so neither is drawn. The
  // solo's label is still reported.
  s.app.node(s.a)->visible = false;
  EXPECT_FALSE(drawn(0));
  EXPECT_FALSE(drawn(1));
  EXPECT_EQ(render::scene(s.app, s.viewer).find("solo")->as_string(), "a");
  s.app.solo.reset();
  // b was never hidden, so clearing the solo is enough to bring it back.
  EXPECT_TRUE(drawn(1));
}

TEST(RenderScene, StatusMessageSkipsSuccessfulReads) {
  state::AppState app;
  EXPECT_EQ(render::status_message(app.action_log), std::nullopt);
  app.action_log.record(action_log::Kind::Scene, "Opened a");
  app.action_log.record_as(action_log::Actor::Mcp, action_log::Kind::query("get_scene"), "get_scene");
  app.action_log.record_as(action_log::Actor::Mcp, action_log::Kind::query("get_point"), "get_point #3");
  // Both reads are newer than "Opened a" but succeeded, so the search goes past them. There is no
  // prefix because this entry was not recorded under the Mcp actor.
  EXPECT_EQ(render::status_message(app.action_log), "Opened a");
  // `fail` takes no actor argument, so the log's current actor is set first; the "MCP: " prefix
  // depends on it.
  app.action_log.actor = action_log::Actor::Mcp;
  app.action_log.fail(action_log::Kind::query("get_point"), "No point 9.");
  EXPECT_EQ(render::status_message(app.action_log), "MCP: No point 9.");
}

TEST(RenderPlacement, NullWithoutAPatchAndNormalFromTheAxes) {
  EXPECT_TRUE(render::placement(std::nullopt).is_null());
  orvane_core::camera::oriented_patch::OrientedPatch p;
  p.center = {1.0, 2.0, 3.0};
  // The two extents differ, so swapping them would show, and both are exact in binary, so they
  // print without rounding digits.
  p.half_extent = {0.5, 0.25};
  EXPECT_EQ(json_value_text(render::placement(p)),
            R"({"center":[1.0,2.0,3.0],"half_extent":[0.5,0.25],"normal":[0.0,0.0,1.0],"u_axis":[1.0,0.0,0.0],)"
            R"("v_axis":[0.0,1.0,0.0]})");
}

TEST(ReadRows, PhasesMessagesAndTheRunningOperation) {
  // The last two arguments are the run count and the depth. A single run leaves `runs` out of the
  // text, while the 3 runs of the next row are written.
  progress::Phase one = progress::phase_row("Solve", std::chrono::microseconds(1500), 1, 0);
  progress::Phase three = progress::phase_row("Step", std::chrono::seconds(2), 3, 1);
  // Two different notes are joined as "first ... last" in the expected row.
  three.note = "first";
  three.last_note = "last";
  const progress::Detail rows[] = {one, three, progress::Message{"careful", true, 2}};
  EXPECT_EQ(json_value_text(read::breakdown(rows, std::chrono::milliseconds(5))),
            R"([{"depth":0,"kind":"phase","ms":1.5,"name":"Solve"},)"
            R"({"depth":1,"kind":"phase","ms":2000.0,"name":"Step","note":"first ... last","runs":3},)"
            R"({"depth":2,"kind":"message","level":"warn","text":"careful"}])");
  state::AppState app;
  EXPECT_EQ(read::background_summary(app), std::nullopt);
}

TEST(ReadRows, RunningOperationWithAndWithoutAFraction) {
  using namespace std::chrono_literals;
  state::AppState app;
  // A made-up start time, passed along with an equally fixed `at`, makes the elapsed 2.5 seconds
  // exact and independent of the real clock.
  const auto started = std::chrono::steady_clock::time_point{} + 1000s;
  auto channel = background::report_channel();
  // The app holds no nodes, so the label "a" in the summary can only come from the task itself.
  app.background_task.emplace(background::BackgroundTask{std::move(channel.second),
                                                         background::operations::BUNDLE_ADJUST,
                                                         "a",
                                                         std::nullopt,
                                                         started,
                                                         progress::Collector(false),
                                                         std::make_shared<std::atomic<bool>>(false),
                                                         std::make_shared<std::atomic<bool>>(false),
                                                         7,
                                                         action_log::Actor::Mcp,
                                                         std::nullopt, {}});
  const auto at = started + 2500ms;
  EXPECT_EQ(json_value_text(*read::background_summary(app, at)),
            R"({"elapsed_s":2.5,"operation":"Bundle adjust","operation_id":7,"reconstruction_label":"a","running":true})");
  // Until a fraction is set the key is absent, not null. 0.25 is exact as a float, so it prints as
  // 0.25 even after widening to double.
  app.background_task->collector.progress().set_fraction(0.25f);
  EXPECT_EQ(json_value_text(*read::background_summary(app, at)),
            R"({"elapsed_s":2.5,"fraction":0.25,"operation":"Bundle adjust","operation_id":7,)"
            R"("reconstruction_label":"a","running":true})");
}

}  // namespace
}  // namespace vyo_explorer::mcp
