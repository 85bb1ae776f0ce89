// What the frame itself calls, seen in the viewer's real window under a private X server with openbox:
// the title's unsaved mark, the panels forgetting a reconstruction that an endpoint call or a landed
// job replaced, Track View's textures, and the wheel over Image Detail. Calls reach the window through
// its request queue, as the endpoint's do; input is real X events.

#include "orvane_archive_io/json_reader.hpp"
#include "orvane_archive_io/workspace.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/image_detail/image_detail.hpp"
#include "vyo_explorer/image_detail/intrinsics/layer.hpp"
#include "vyo_explorer/intrinsics_detail/derived.hpp"
#include "vyo_explorer/mcp/request.hpp"
#include "vyo_explorer/mcp/server/queue.hpp"
#include "vyo_explorer/mcp/tools/parse.hpp"
#include "vyo_explorer/track_view/body.hpp"
#include "vyo_explorer/app/app_window_test_support.hpp"
#include "vyo_explorer/app/photographed_scene_test_support.hpp"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include "vyo_explorer/window/xlib.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vyo_explorer {
namespace {

namespace fs = std::filesystem;
namespace rc = orvane_core::reconstruction;
using app_window_test::shot_dir;

class FrameCalls : public app_window_test::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    dir_ = app_window_test::fresh_workspace("frame_calls_");
    auto scene = photographed_scene::keypoint_scene(150);
    ASSERT_TRUE(photographed_scene::write_photographs(scene, dir_));
    // Every point's patch bitmap is plain red, so a picture made from it is told apart from photographs.
    const std::size_t n = scene.point_set.points.size(), side = 8;
    std::vector<std::uint8_t> red(n * side * side * 4);
    for (std::size_t k = 0; k < red.size(); k += 4) {
      red[k] = 220;
      red[k + 1] = 24;
      red[k + 2] = 24;
      red[k + 3] = 255;
    }
    scene.point_set.patch_bitmaps_y_x_rgba =
        std::make_shared<const rc::NdArray<std::uint8_t>>(std::vector<std::size_t>{n, side, side, 4}, std::move(red));
    // The stored focal is off the one the keypoints were made with, so an adjustment that releases it moves it.
    auto& pinhole = std::get<orvane_core::camera::intrinsics::CameraModel::Pinhole>(scene.image_table.cameras[0].model.value);
    pinhole.fx *= 1.04;
    pinhole.fy *= 1.04;
    ASSERT_TRUE(photographed_scene::write(std::move(scene), dir_ / "scene.zuvo", "scene"));
    start_serving_app_on(dir_ / "scene.zuvo");
  }

  void TearDown() override {
    WindowTest::TearDown();
    fs::remove_all(dir_);
  }

  // One tool call through the window's request queue, answered by the frames it takes.
  mcp::ToolResult call(std::string_view tool, std::string_view arguments = "{}") {
    auto args = orvane_archive_io::parse_json_value(arguments);
    EXPECT_TRUE(args.has_value()) << arguments;
    auto command = mcp::tools::parse(tool, &*args);
    if (!command) {
      ADD_FAILURE() << tool << ": " << command.error().sentence();
      return std::unexpected(command.error());
    }
    auto result = answer(std::move(*command), tool);
    if (!result) return std::unexpected(mcp::ToolError::make("no answer"));
    return std::move(*result);
  }
  // The call's JSON answer; a refusal fails the test.
  mcp::Json json(std::string_view tool, std::string_view arguments = "{}") {
    mcp::ToolResult r = call(tool, arguments);
    if (!r) {
      ADD_FAILURE() << tool << " refused: " << r.error().sentence();
      return {};
    }
    const auto* out = std::get_if<mcp::ToolOutput::JsonOutput>(&r->value);
    return out ? out->json : mcp::Json{};
  }

  std::string title() {
    char* name = nullptr;
    if (XFetchName(x_, glfwGetX11Window(app_->window()), &name) == 0) return "(none)";
    std::string t = name;
    XFree(name);
    return t;
  }

  // The text drawn right after the label `label` in the last pass, within windows named like `window`.
  std::string value_after(std::string_view window, std::string_view label) {
    const auto& records = app_->widget_records.records();
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      if (records[i].window.find(window) != std::string::npos && records[i].label == label) return records[i + 1].label;
    }
    return "(no " + std::string(label) + ")";
  }

  const scene::SceneNode& node() { return state_->nodes.front(); }

  fs::path dir_;
};

// The unsaved mark right after the file name, set by the frame when the node's state changes.
TEST_F(FrameCalls, TheTitlesUnsavedMarkFollowsTheFileName) {
  frame();
  EXPECT_EQ(title(), "VyO Explorer - scene.zuvo");
  (void)json("delete_point", R"({"reconstruction_label": "scene", "point": 3})");
  frame();
  EXPECT_EQ(title(), "VyO Explorer - scene.zuvo*");
  (void)json("undo", R"({"reconstruction_label": "scene"})");
  frame();
  EXPECT_EQ(title(), "VyO Explorer - scene.zuvo");
}

// Camera Intrinsics and Image Detail's camera layer show the camera the current version holds after
// each way an endpoint batch or a job replaces it.
TEST_F(FrameCalls, PanelsForgetTheCameraAnEndpointEditOrALandedJobReplaced) {
  state_->intrinsics.enabled = true;
  (void)json("select_camera_image", R"({"reconstruction_label": "scene", "camera_image": 0})");
  (void)json("select_camera_intrinsics", R"({"reconstruction_label": "scene", "camera_intrinsics_index": 0})");
  (void)json("show_panel", R"({"panel_name": "camera_intrinsics"})");
  (void)json("show_panel", R"({"panel_name": "image_detail"})");
  const scene::CameraRef ref{node().id, 0};
  frames_until([&] { return app_->panels.image_detail.layers.contains(ref); }, "the camera layer");

  const std::vector<std::string> rows = {"horizontal FOV", "vertical FOV", "diagonal FOV", "max off-axis angle"};
  struct Step {
    std::string what;
    std::function<void()> act;
    std::string model;  // the camera model the current version holds afterwards
  };
  const std::vector<Step> steps = {
      {"switch_camera_model", [&] {
         (void)json("switch_camera_model", R"({"reconstruction_label": "scene", "camera_intrinsics_index": 0,
                                               "camera_model": "EQUIDISTANT_FISHEYE"})");
       }, "EQUIDISTANT_FISHEYE"},
      {"undo", [&] { (void)json("undo", R"({"reconstruction_label": "scene"})"); }, "PINHOLE"},
      {"redo", [&] { (void)json("redo", R"({"reconstruction_label": "scene"})"); }, "EQUIDISTANT_FISHEYE"},
      {"bundle_adjust releasing the focal", [&] {
         (void)json("bundle_adjust", R"({"reconstruction_label": "scene", "release_focal": true})");
         frames_until([&] { return !state_->background_task; }, "the adjustment to land");
       }, "EQUIDISTANT_FISHEYE"},
  };
  std::vector<std::string> before;
  for (const std::string& row : rows) before.push_back(value_after("/camera_intrinsics##", row));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    for (int i = 0; i < 4; ++i) frame();
    const auto& camera = node().recon().image_table.cameras[0];
    ASSERT_EQ(std::string(camera.model.name()), step.model);
    // What the camera gives now, worked out afresh.
    const auto fresh = intrinsics_detail::derived::rows(camera, intrinsics_detail::derived::Derived::compute(camera));
    std::vector<std::string> shown, want;
    for (const std::string& row : rows) {
      shown.push_back(value_after("/camera_intrinsics##", row));
      for (const auto& r : fresh)
        if (r.label == row) want.push_back(r.value);
    }
    EXPECT_EQ(shown, want);
    EXPECT_NE(shown, before) << "the camera changed";
    before = shown;
    const auto layer = app_->panels.image_detail.layers.find(ref);
    ASSERT_NE(layer, app_->panels.image_detail.layers.end());
    const auto again = image_detail::intrinsics::CameraLayer::compute(camera, layer->second.columns);
    EXPECT_EQ(layer->second.domain_limit, again.domain_limit);
    EXPECT_EQ(layer->second.max_displacement, again.max_displacement);
    EXPECT_EQ(layer->second.outside, again.outside);
  }
}

// A job the endpoint started lands, through the frame's poll of the background slot, as the endpoint's
// row, timed from the job's start and carrying the job's phases; the log's listing gives that breakdown
// row for row as the panel draws it.
TEST_F(FrameCalls, AJobTheEndpointStartedLandsAsTheEndpointsTimedRow) {
  state_->action_log.set_detailed_timing(true);
  const std::uint64_t before = state_->action_log.last_revision();
  (void)json("bundle_adjust", R"({"reconstruction_label": "scene"})");
  ASSERT_TRUE(frames_until([&] { return !state_->background_task; }, "the adjustment to land"));
  for (int i = 0; i < 3; ++i) frame();
  const action_log::Entry* landed = nullptr;
  const auto& rows = state_->action_log.entries();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].revision > before && !rows[i].details.empty()) landed = &rows[i];
  ASSERT_NE(landed, nullptr) << "the adjustment's row with its breakdown";
  EXPECT_EQ(landed->actor, action_log::Actor::Mcp);
  ASSERT_TRUE(landed->took.has_value());
  EXPECT_GT(*landed->took, std::chrono::nanoseconds(0));

  const mcp::Json listing = json("get_action_log", R"({"detail": true})");
  const mcp::Json* entries = listing.find("entries");
  ASSERT_NE(entries, nullptr);
  const mcp::Json* listed = nullptr;
  for (const mcp::Json& e : entries->as_array())
    if (e.find("revision") && e.find("revision")->as_u64() == landed->revision) listed = &e;
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->find("actor")->as_string(), "mcp");
  const mcp::Json* detail = listed->find("detail");
  ASSERT_NE(detail, nullptr);
  const auto order = action_log::ActionLog::detail_in_draw_order(*landed);
  ASSERT_EQ(detail->as_array().size(), order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (const auto* phase = std::get_if<progress::Phase>(&landed->details[order[k]])) {
      const mcp::Json* name = detail->as_array()[k].find("name");
      ASSERT_NE(name, nullptr) << k;
      EXPECT_EQ(name->as_string(), phase->name) << k;
    }
  }
}

// A bench track renamed after a tile keeps its own red patch picture; the crop cell is shrunk smoothly.
TEST_F(FrameCalls, TrackViewsTexturesKeepTheirOwnNamesAndFilters) {
  const mcp::Json created = json("create_bench_track", R"({"reconstruction_label": "scene", "point": 40})");
  const mcp::Json* item = created.find("item");
  ASSERT_NE(item, nullptr);
  (void)json("rename_bench_item", "{\"reconstruction_label\": \"scene\", \"item\": \"" + item->as_string() +
                                      "\", \"label\": \"bench_tile_0_0\"}");
  (void)json("focus_bench_item", R"({"reconstruction_label": "scene", "item": "bench_tile_0_0"})");
  (void)json("show_panel", R"({"panel_name": "track_view"})");
  // The bottom row's panels go, so Track View has the height to show its table.
  for (const char* panel : {"image_browser", "action_log", "edit_history"})
    (void)json("hide_panel", std::string("{\"panel_name\": \"") + panel + "\"}");
  auto& body = app_->panels.track_body.body;
  frames_until([&] { return body.tiles.contains(0) && body.crops.contains(0) && body.crops.at(0).has_value(); },
               "the first row's tile and crop");
  for (int i = 0; i < 4; ++i) frame();
  ASSERT_TRUE(body.track_patch && *body.track_patch);
  EXPECT_EQ((*body.track_patch)->name, "bench_track_patch_bench_tile_0_0");

  const auto shot = capture();
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "track_view_renamed_track.png", shot);
  const widgets::Record* picture = app_->widget_records.find("##track_patch");
  ASSERT_NE(picture, nullptr);
  int red = 0, total = 0;
  for (int y = int(picture->rect.y) + 2; y < int(picture->rect.y + picture->rect.height) - 2; ++y) {
    for (int x = int(picture->rect.x) + 2; x < int(picture->rect.x + picture->rect.width) - 2; ++x) {
      const std::uint8_t* p = &shot.bytes()[(std::size_t(y) * shot.width() + std::size_t(x)) * 3];
      ++total;
      if (p[0] > 180 && p[1] < 80 && p[2] < 80) ++red;
    }
  }
  EXPECT_GT(total, 1000);
  EXPECT_EQ(red, total) << "red pixels of the track's patch picture";

  // The filters the window's store gave the crop cell's texture.
  const auto& crop = *body.crops.at(0);
  GLint mag = 0, min = 0;
  glBindTexture(GL_TEXTURE_2D, GLuint(reinterpret_cast<std::uintptr_t>(crop.texture.id)));
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min);
  glBindTexture(GL_TEXTURE_2D, 0);
  EXPECT_EQ(crop.texture.name, "bench_crop_0_0");
  EXPECT_EQ(mag, GL_NEAREST);
  EXPECT_EQ(min, GL_LINEAR);
}

// The wheel over the photograph zooms it about the pointer, plain or with Ctrl.
TEST_F(FrameCalls, TheWheelOverImageDetailZoomsThePhotograph) {
  (void)json("select_camera_image", R"({"reconstruction_label": "scene", "camera_image": 0})");
  (void)json("show_panel", R"({"panel_name": "image_detail"})");
  const auto& panel = app_->panels.image_detail.drawn;
  ASSERT_TRUE(panel);
  frames_until([&] { return panel->texture() != nullptr && state_->image_detail_body.has_value(); },
               "the photograph");
  const dock::Rect body = *state_->image_detail_body;
  int wx = 0, wy = 0;
  glfwGetWindowPos(app_->window(), &wx, &wy);
  // Right of and below the body's centre, clear of the toolbar.
  const int px = wx + int(body.min[0] + 0.6f * (body.max[0] - body.min[0]));
  const int py = wy + int(body.min[1] + 0.6f * (body.max[1] - body.min[1]));
  xdotool("mousemove --sync " + std::to_string(px) + " " + std::to_string(py));
  struct Case {
    std::string what, hold;
  };
  for (const Case& c : {Case{"plain", ""}, Case{"with Ctrl", "ctrl"}}) {
    SCOPED_TRACE(c.what);
    if (!c.hold.empty()) xdotool("keydown " + c.hold);
    const float start = panel->zoom();
    const auto offset = panel->offset();
    for (int notch = 0; notch < 4; ++notch) xdotool("click 4");
    EXPECT_NEAR(panel->zoom(), start * std::pow(1.15f, 4.0f), 1e-3f);
    EXPECT_NE(panel->offset(), offset) << "zoomed about the pointer, off the centre";
    // Down again: back where it was, never below the whole photograph.
    for (int notch = 0; notch < 4; ++notch) xdotool("click 5");
    EXPECT_NEAR(panel->zoom(), std::max(1.0f, start * std::pow(1.15f, 4.0f) * std::pow(0.85f, 4.0f)), 1e-3f);
    if (!c.hold.empty()) xdotool("keyup " + c.hold);
    // The next case starts zoomed in.
    for (int notch = 0; notch < 8; ++notch) xdotool("click 4");
  }
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "image_detail_wheel.png", capture());
}

}  // namespace
}  // namespace vyo_explorer
