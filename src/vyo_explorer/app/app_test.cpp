#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/app/app_window_test_support.hpp"
#include "vyo_explorer/dock/placement.hpp"
#include "vyo_explorer/window/test_display.hpp"

#include <GLFW/glfw3.h>
#include "vyo_explorer/window/xlib.hpp"
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include <sys/wait.h>
#include <unistd.h>

#include "orvane_archive_io/workspace.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/edit/move_camera/move_camera.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "vyo_explorer/app/run.hpp"
#include "vyo_explorer/mcp/request.hpp"
#include "vyo_explorer/scene_renderer/picking.hpp"
#include "vyo_explorer/state/app_state.hpp"


namespace vyo_explorer {
namespace {

using Pixel = std::array<std::uint32_t, 2>;

using std::chrono_literals::operator""ms;
using window::test_display::capture_root;
using window::test_display::PrivateDisplay;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Rgb& c) { return o << "(" << c.r << "," << c.g << "," << c.b << ")"; }

using app_window_test::shot_dir;

class AppWindowTest : public app_window_test::WindowTest {
 protected:
  void open(bool no_default_layout = true) {
    app_ = std::make_unique<App>(*loop_, *state_, std::nullopt, no_default_layout);
    app_->resumed();
    ASSERT_FALSE(app_->fatal()) << app_->fatal()->message();
    ASSERT_NE(app_->window(), nullptr);
    wait_shown();
    settle();
  }

  // Takes in the window's events, then runs frames for the GUI to lay itself out.
  void settle(int frames = 6) { WindowTest::settle(frames); }

  static Rgb at(const orvane_core::camera::image::ImageU8& image, int x, int y) {
    const std::uint8_t* p = &image.bytes()[(static_cast<std::size_t>(y) * image.width() + x) * 3];
    return {p[0], p[1], p[2]};
  }

  // The GUI point of a viewport pixel's centre (the private display has one pixel per point).
  std::array<float, 2> point_of(std::uint32_t px, std::uint32_t py) const {
    const auto body = app_->viewport_body.value_or(viewer_3d::ScreenRect{});
    return {body.min.x + (px + 0.5f), body.min.y + (py + 0.5f)};
  }

  // Sends the window manager's close request, as a close button does.
  void close_from_window_manager() {
    const ::Window w = glfwGetX11Window(app_->window());
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", xlib::no);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", xlib::no));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, w, xlib::no, NoEventMask, &e);
    XSync(x_, xlib::no);
    frames_until([&] { return app_->exit_requested() || state_->pending_close.has_value(); },
                 "the close request to reach the viewer");
  }


  // Clicks the middle of the control the last GUI pass drew under `label`, through synthetic input.
  void click_widget(std::string_view label) {
    const vyo_explorer::widgets::Record* r = app_->widget_records.find(label);
    ASSERT_NE(r, nullptr) << label;
    const float x = r->rect.x + r->rect.width / 2, y = r->rect.y + r->rect.height / 2;
    app_->push_input({x, y, false, false});
    app_->push_input({x, y, true, false});
    app_->push_input({x, y, false, false});
    for (int i = 0; i < 6 && !app_->exit_requested(); ++i) frame();
  }

  // Viewport pixels of the current screen: one on a point, one on a frustum line, one on empty space.
  struct Targets {
    std::optional<Pixel> point, frustum, empty;
  };
  Targets find_targets() {
    const auto image = capture();
    const auto& v = app_->viewport;
    const auto body = app_->viewport_body.value_or(viewer_3d::ScreenRect{});
    const int x0 = int(body.min.x), y0 = int(body.min.y);
    auto px = [&](std::uint32_t x, std::uint32_t y) { return at(image, x0 + int(x), y0 + int(y)); };
    auto empty_around = [&](std::uint32_t x, std::uint32_t y) {
      for (int dy = -6; dy <= 6; ++dy)
        for (int dx = -6; dx <= 6; ++dx)
          if (px(x + dx, y + dy) != Rgb{30, 30, 35}) return false;
      return true;
    };
    // The display controls cover the viewport's top-right corner.
    const auto hud = v.hud_rect;
    auto under_hud = [&](std::uint32_t x, std::uint32_t y) {
      return hud && body.min.x + x >= hud->min.x - 4 && body.min.x + x <= hud->max.x + 4 &&
             body.min.y + y >= hud->min.y - 4 && body.min.y + y <= hud->max.y + 4;
    };
    Targets t;
    for (std::uint32_t y = 8; y + 8 < v.viewport_px[1] / 2; ++y) {
      for (std::uint32_t x = 8; x + 8 < v.viewport_px[0]; ++x) {
        if (under_hud(x, y)) continue;
        const Rgb c = px(x, y);
        if (!t.point && std::abs(c.r - c.g) > 80 && std::abs(px(x + 3, y).r - px(x - 3, y).r) < 40) t.point = Pixel{x, y};
        if (!t.frustum && c.r > 200 && c.g > 200 && c.b > 200) t.frustum = Pixel{x, y};
      }
    }
    // Below the horizon nothing of the demo is drawn (frusta may be pickable where they draw nothing).
    for (std::uint32_t y = v.viewport_px[1] * 3 / 4; y + 8 < v.viewport_px[1] && !t.empty; ++y) {
      for (std::uint32_t x = v.viewport_px[0] / 4; x + 8 < v.viewport_px[0] && !t.empty; ++x) {
        if (!under_hud(x, y) && empty_around(x, y)) t.empty = Pixel{x, y};
      }
    }
    return t;
  }

  void pointer(Pixel p, bool down, bool alt = false) {
    const auto at_point = point_of(p[0], p[1]);
    app_->push_input(app::PointerInput{at_point[0], at_point[1], down, alt});
    app_->pump(false);
  }
  void click(Pixel p, bool alt = false) {
    pointer(p, false, alt);
    pointer(p, true, alt);
    pointer(p, false, alt);
  }

  std::vector<std::string> rows_since(std::uint64_t revision) const {
    std::vector<std::string> out;
    const auto& entries = state_->action_log.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].revision > revision) out.push_back(entries[i].text);
    }
    return out;
  }

};

TEST_F(AppWindowTest, OpensTheTitledWindowAndEndsOnACleanClose) {
  open();
  int w = 0, h = 0;
  glfwGetWindowSize(app_->window(), &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  char* name = nullptr;
  ASSERT_NE(XFetchName(x_, glfwGetX11Window(app_->window()), &name), 0);
  EXPECT_STREQ(name, "VyO Explorer");
  XFree(name);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_NE(XGetWMNormalHints(x_, glfwGetX11Window(app_->window()), &hints, &supplied), 0);
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 800);
  EXPECT_EQ(hints.min_height, 600);
  EXPECT_TRUE(app_->surface_readable());
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "viewer_empty.png", capture());

  // The title follows the model, set when its text changes.
  state_->mcp_port = 8787;
  frame();
  ASSERT_NE(XFetchName(x_, glfwGetX11Window(app_->window()), &name), 0);
  EXPECT_STREQ(name, "VyO Explorer [MCP :8787]");
  XFree(name);

  // The viewer's symbols come from DejaVu Sans.
  ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
  for (ImWchar c : {0x2192, 0x25B6, 0x2022, 0x221E, 0x00B0, 0x2026}) {
    EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << int(c);
  }

  // A wake-up from another thread ends the wait with one frame.
  const std::uint64_t before = app_->frames();
  std::thread waker([proxy = loop_->proxy()] {
    std::this_thread::sleep_for(100ms);
    proxy.send(UserEvent{UserEvent::Kind::Wake});
  });
  app_->pump(true);
  for (int i = 0; i < 5 && app_->frames() == before; ++i) app_->pump(true);
  waker.join();
  EXPECT_GT(app_->frames(), before);

  close_from_window_manager();
  EXPECT_TRUE(app_->exit_requested());
  EXPECT_FALSE(app_->menu_requests.quit);
}

TEST_F(AppWindowTest, DemoSceneShowsTheViewportBackgroundAndTheGuiClearColour) {
  state_->load_demo(1000);
  open();
  const auto image = capture();
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "viewer_demo.png", image);
  const auto& v = app_->viewport;
  ASSERT_GT(v.viewport_px[0], 100u);
  ASSERT_GT(v.viewport_px[1], 100u);
  // Much of the viewport is empty space, drawn in the scene's background colour.
  std::size_t background = 0, total = 0;
  ASSERT_TRUE(app_->viewport_body.has_value());
  const int x0 = static_cast<int>(app_->viewport_body->min.x), y0 = static_cast<int>(app_->viewport_body->min.y);
  for (std::uint32_t y = 2; y + 2 < v.viewport_px[1]; y += 3) {
    for (std::uint32_t x = 2; x + 2 < v.viewport_px[0]; x += 3) {
      ++total;
      if (at(image, x0 + int(x), y0 + int(y)) == Rgb{30, 30, 35}) ++background;
    }
  }
  // The viewport frames the demo on its first frame, so the sphere of points fills its middle.
  EXPECT_GT(background, total / 4) << background << " of " << total;
  // Between the panels the window's own clear colour shows.
  EXPECT_EQ(at(image, x0 - 1, y0 + 40), (Rgb{26, 26, 31}));
}

// A frame in which nothing the 3D scene shows changed draws only the GUI, over the scene's last image.
TEST_F(AppWindowTest, FramesThatChangeNothingInTheSceneDrawOnlyTheGui) {
  state_->load_demo(1000);
  open();
  const scene_renderer::SceneRenderer& r = *app_->renderer();
  // The near plane eases toward its goal over the frames: put it there, where it stays.
  const auto [centre, radius] = r.scene_bounds();
  app_->viewport.camera.update_clip_planes(centre, radius, 1e9);
  frame();
  const std::uint64_t frames = app_->frames(), draws = r.scene_draws();
  for (int i = 0; i < 10; ++i) frame();
  EXPECT_EQ(app_->frames(), frames + 10);
  EXPECT_EQ(r.scene_draws(), draws) << "nothing in the scene changed";
  // A turn of the camera draws it again in the next frame.
  app_->viewport.camera.orbit(40.0, 0.0);
  frame();
  EXPECT_EQ(r.scene_draws(), draws + 1);
}

TEST_F(AppWindowTest, TheSavedLayoutIsReadAtOpeningAndAFaultyOneKeepsTheStockArrangement) {
  const std::filesystem::path home = std::filesystem::path(::testing::TempDir()) / ("shell_home-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  const std::filesystem::path file = home / ".vyo-explorer-default-layout.json";
  { std::ofstream(file) << "{"; }
  const char* old_home = std::getenv("HOME");
  const std::optional<std::string> saved_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  setenv("HOME", home.c_str(), 1);
  const dock::DockState stock = state_->dock;
  open(false);
  if (saved_home) setenv("HOME", saved_home->c_str(), 1);
  else unsetenv("HOME");
  const auto& entries = state_->action_log.entries();
  ASSERT_FALSE(entries.empty());
  bool found = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].text.starts_with("Load layout from " + file.string() + ": ")) {
      found = true;
      EXPECT_TRUE(entries[i].failed);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(state_->dock.main_tree().nodes.size(), stock.main_tree().nodes.size());
  std::filesystem::remove_all(home);
}

TEST_F(AppWindowTest, TheDockDrawsEveryFrontPanelAndAHiddenPanelLeavesIt) {
  state_->load_demo(1000);
  state_->show_panel(dock::Tab::ActionLog);
  open();
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "viewer_dock.png", capture());
  state_->show_panel(dock::Tab::ImageDetail);
  settle(2);
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "viewer_image_detail.png", capture());
  state_->show_panel(dock::Tab::Viewer3D);
  settle(2);
  ASSERT_TRUE(app_->viewport_body.has_value());
  EXPECT_TRUE(dock::is_front(state_->dock, dock::Tab::ActionLog));
  EXPECT_TRUE(dock::is_front(state_->dock, dock::Tab::BackgroundTask));
  // The body ends where the window's dock area ends, less the central panel's margin.
  int w = 0, h = 0;
  glfwGetWindowSize(app_->window(), &w, &h);
  EXPECT_LE(app_->viewport_body->max.x, float(w) - 8.0f);
  const std::uint64_t before = state_->action_log.last_revision();
  state_->hide_panel(dock::Tab::EditHistory);
  frame();
  EXPECT_EQ(rows_since(before), (std::vector<std::string>{"Closed Edit History panel"}));
  EXPECT_FALSE(dock::is_open(state_->dock, dock::Tab::EditHistory));
  EXPECT_TRUE(app_->viewport_body.has_value());
}

// The panels' requests wait for the whole dock and then run in one order: the viewport's gesture and
// reframe, then Image Detail's gesture and aim.
TEST_F(AppWindowTest, TheDeferredRequestsRunAfterTheDockInTheirOrder) {
  state_->load_demo(300);
  open();
  const scene::ReconId id = state_->nodes[0].id;
  const std::string label = state_->nodes[0].label;
  state_->hide_panel(dock::Tab::TrackView);
  settle(2);
  const std::uint64_t before = state_->action_log.last_revision();
  app_->viewport.point_gesture = state::PointGesture{1, id, 3};
  app_->viewport.patch_reframe_node = id;
  app_->viewport.patch_reframe = 1;
  app_->panels.image_detail.point_gesture = state::PointGesture{0, id, 7};
  app_->panels.image_detail.aim_request = std::pair(id, std::uint32_t{7});
  frame();
  // The point's identifier carries the version's hash; read it from the row that selected it.
  const std::vector<std::string> rows = rows_since(before);
  ASSERT_FALSE(rows.empty());
  const std::string p3 = rows[0].substr(std::string_view("Selected point ").size());
  const std::string p7 = p3.substr(0, p3.size() - 1) + "7";
  // Version serials are counted across the process.
  std::vector<std::string> shown = rows;
  if (shown.size() > 1 && shown[1].starts_with("Put point 3 on the bench as " + p3 + " (v")) shown[1].resize(shown[1].find(" (v"));
  EXPECT_EQ(shown, (std::vector<std::string>{
                      "Selected point " + p3,
                      "Put point 3 on the bench as " + p3,
                      "Opened Track View panel",
                      "Cannot reframe " + label + " on the focused item's patch: " + p3 + " has no patch frame yet.",
                      "Stopped editing " + p3,
                      "Selected point " + p7,
                  }));
  // Each request ran once and is gone.
  EXPECT_FALSE(app_->viewport.point_gesture.has_value());
  EXPECT_EQ(app_->viewport.patch_reframe, 255);
  EXPECT_FALSE(app_->panels.image_detail.point_gesture.has_value());
  EXPECT_FALSE(app_->panels.image_detail.aim_request.has_value());
  EXPECT_FALSE(app_->viewport.animation.idle());
  EXPECT_TRUE(dock::is_open(state_->dock, dock::Tab::TrackView));
}

// A leaf's close-all button closes every tab of the leaf, one Layout row each, in tab order.
TEST_F(AppWindowTest, ALeafsCloseAllButtonClosesEachTabWithItsRow) {
  state_->load_demo(100);
  open();
  // The lowest close-all button belongs to the bottom leaf: Image Browser, Action Log, Edit History.
  std::optional<vyo_explorer::widgets::Rect> button;
  for (const vyo_explorer::widgets::Record& r : app_->widget_records.records()) {
    if (r.label == "Close all" && (!button || r.rect.y > button->y)) button = r.rect;
  }
  ASSERT_TRUE(button.has_value());
  const float x = button->x + button->width / 2, y = button->y + button->height / 2;
  const std::uint64_t before = state_->action_log.last_revision();
  for (const bool down : {false, true, false}) {
    app_->push_input(app::PointerInput{x, y, down, false});
    app_->pump(false);
  }
  settle(2);
  EXPECT_EQ(rows_since(before), (std::vector<std::string>{"Closed Image Browser panel", "Closed Action Log panel",
                                                          "Closed Edit History panel"}));
  for (const dock::Tab tab : {dock::Tab::ImageBrowser, dock::Tab::ActionLog, dock::Tab::EditHistory}) {
    EXPECT_FALSE(dock::is_open(state_->dock, tab)) << dock::wire_name(tab);
  }
  EXPECT_TRUE(dock::is_open(state_->dock, dock::Tab::Viewer3D));
}

TEST_F(AppWindowTest, AFailedUserActionBringsTheActionLogForwardWithoutARow) {
  open();
  ASSERT_FALSE(dock::is_front(state_->dock, dock::Tab::ActionLog));
  state_->action_log.fail(action_log::Kind::Edit, "Cannot delete that point");
  const std::uint64_t before = state_->action_log.last_revision();
  frame();
  EXPECT_TRUE(dock::is_front(state_->dock, dock::Tab::ActionLog));
  EXPECT_EQ(rows_since(before), std::vector<std::string>{});
}

TEST_F(AppWindowTest, FramePhasesReachTheTimingDetailInOrder) {
  state_->action_log.set_detailed_timing(true);
  state_->load_demo(1000);
  open();
  // The demo row waited for the first frame that began after it and holds that frame's breakdown.
  const auto& entries = state_->action_log.entries();
  const action_log::Entry* demo = nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].text == "Loaded demo data") demo = &entries[i];
  }
  ASSERT_NE(demo, nullptr);
  std::vector<std::pair<std::string, int>> phases;
  for (const auto& d : demo->details) {
    if (const auto* p = std::get_if<progress::Phase>(&d)) phases.emplace_back(p->name, p->depth);
  }
  std::vector<std::string> top, under_uploads;
  for (const auto& [name, depth] : phases) {
    if (depth == 1) top.push_back(name);
    if (depth == 2) under_uploads.push_back(name);
  }
  EXPECT_EQ(top, (std::vector<std::string>{"uploads", "scene render", "Dear ImGui pass", "present"}));
  ASSERT_GE(under_uploads.size(), 3u);
  EXPECT_EQ(under_uploads[0], "points");
  EXPECT_EQ(under_uploads[1], "thumbnails");
  EXPECT_EQ(under_uploads[2], "patch atlas");
  // The point upload's own steps, in their order: its spacing and bounds each at a step of its own.
  std::vector<std::string> point_steps;
  bool in_points = false;
  for (const auto& [name, depth] : phases) {
    if (depth == 2) in_points = name == "points";
    if (in_points && depth == 3) point_steps.push_back(name);
  }
  EXPECT_EQ(point_steps, (std::vector<std::string>{"instances", "buffers", "point spacing", "camera spacing",
                                                   "bounds", "pick bases"}));
  // The first frame's points phase counts the demo's points; the demo has no patches to place.
  std::map<std::string, std::optional<std::string>> notes;
  for (const auto& d : demo->details) {
    if (const auto* p = std::get_if<progress::Phase>(&d); p && !notes.contains(p->name)) notes[p->name] = p->note;
  }
  ASSERT_TRUE(notes.contains("points"));
  ASSERT_TRUE(notes.contains("patch atlas"));
  EXPECT_EQ(notes["points"], std::optional<std::string>("1000 points"));
  EXPECT_EQ(notes["point spacing"], std::optional<std::string>("1000 points"));
  EXPECT_EQ(notes["patch atlas"], std::optional<std::string>("0 tiles"));
}

TEST_F(AppWindowTest, ClosingWithUnsavedChangesAsksThroughTheQuitPrompt) {
  state_->load_demo(200);
  open();
  ASSERT_EQ(state_->delete_point(state_->nodes[0].id, 0), std::nullopt);
  ASSERT_FALSE(state_->dirty_ids().empty());
  const state::CloseRequest quitting{state::CloseRequest::What::Viewer, {}};

  // Cancel: the viewer stays, with its change.
  close_from_window_manager();
  EXPECT_FALSE(app_->exit_requested());
  EXPECT_FALSE(glfwWindowShouldClose(app_->window()));
  ASSERT_EQ(state_->pending_close, quitting);
  settle();
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "unsaved_changes_prompt.png", capture());
  ASSERT_NE(app_->widget_records.find("demo has changes that are not on disk."), nullptr);
  click_widget("Cancel");
  EXPECT_FALSE(state_->pending_close);
  EXPECT_FALSE(app_->exit_requested());
  EXPECT_FALSE(state_->dirty_ids().empty());

  // Escape cancels as well.
  close_from_window_manager();
  ASSERT_EQ(state_->pending_close, quitting);
  settle();
  press_key(XK_Escape);
  EXPECT_FALSE(state_->pending_close);
  EXPECT_FALSE(app_->exit_requested());

  // Don't Save quits.
  close_from_window_manager();
  ASSERT_EQ(state_->pending_close, quitting);
  settle();
  click_widget("Don't Save");
  EXPECT_TRUE(app_->exit_requested());
}

TEST_F(AppWindowTest, SaveInTheQuitPromptWritesTheFileAndQuits) {
  const std::filesystem::path dir = app_window_test::fresh_workspace("quit-save-");
  const std::filesystem::path file = dir / "garden.zuvo";
  state_->append_node(state::SceneNode::from_path(file, orvane_core::reconstruction::demo(100)));
  open();
  ASSERT_EQ(state_->delete_point(state_->nodes[0].id, 0), std::nullopt);
  close_from_window_manager();
  settle();
  click_widget("Save");
  EXPECT_TRUE(app_->exit_requested());
  auto back = orvane_core::reconstruction::load(file, orvane_progress::Progress::none());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->point_count(), 99u);
  std::filesystem::remove_all(dir);
}

TEST_F(AppWindowTest, GoToPointTypedInTheWindowSelectsThePointAndShowsTheTrackView) {
  state_->load_demo(200);
  open();
  state_->hide_panel(dock::Tab::TrackView);
  state_->open_goto_point();
  settle();
  for (const KeySym k : {XK_9, XK_9, XK_9, XK_Return}) press_key(k);
  ASSERT_TRUE(state_->goto_point.open);
  EXPECT_EQ(state_->goto_point.error, "demo has no point 999 \u2014 that index names no live point.");
  settle();
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "goto_point_refusal.png", capture());
  EXPECT_NE(app_->widget_records.find(*state_->goto_point.error), nullptr);
  // The focus went back to the field: the next keys edit it.
  for (const KeySym k : {XK_BackSpace, XK_BackSpace, XK_Return}) press_key(k);
  EXPECT_FALSE(state_->goto_point.open);
  EXPECT_EQ(state_->selected_point, (state::PointRef{state_->nodes[0].id, 9}));
  EXPECT_TRUE(dock::is_open(state_->dock, dock::Tab::TrackView));
}

TEST_F(AppWindowTest, PromptsFloatCentredOverTheDock) {
  state_->load_demo(200);
  open();
  const scene::ReconId id = state_->nodes[0].id;
  state_->save_minimal_prompt = state::SaveMinimalPrompt{"demo", "/tmp/demo-minimal.zuvo", "..", id, true};
  state_->demo_prompt_open = true;
  settle();
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "save_minimal_and_demo_prompts.png", capture());
  const ImGuiViewport* screen = ImGui::GetMainViewport();
  for (const char* title : {"Save As Minimal", "Load Demo Data"}) {
    ImGuiWindow* w = ImGui::FindWindowByName(title);
    ASSERT_NE(w, nullptr) << title;
    EXPECT_TRUE(w->Active) << title;
    EXPECT_NEAR(w->Pos.x + w->Size.x / 2, screen->GetCenter().x, 2.0f) << title;
    EXPECT_LE(w->Pos.x + w->Size.x, screen->Size.x) << title;
  }
  const vyo_explorer::widgets::Record* field = app_->widget_records.find("##workspace_path");
  ASSERT_NE(field, nullptr);
  EXPECT_FLOAT_EQ(field->rect.width, 320.0f);
  click_widget("Cancel");
}

TEST_F(AppWindowTest, TheMenuBarOpensThePanelsMenuAndItsBoxesHidePanels) {
  state_->load_demo(200);
  open();
  const auto before = capture();
  // The bar's four titles are the runs of bright columns in its strip, left to right.
  const int strip = int(ImGui::GetFrameHeight());
  std::vector<std::pair<int, int>> words;
  int gap = 100;
  for (int x = 0; x < int(before.width()); ++x) {
    bool lit = false;
    for (int y = 2; y + 2 < strip && !lit; ++y) lit = at(before, x, y).r > 150;
    if (lit) {
      if (gap > 6) words.emplace_back(x, x);
      words.back().second = x;
      gap = 0;
    } else {
      ++gap;
    }
  }
  ASSERT_GE(words.size(), 4u);
  const float panels_x = (words[3].first + words[3].second) / 2.0f;
  auto tap = [&](float x, float y) {
    for (bool down : {false, true, false}) {
      app_->push_input(app::PointerInput{x, y, down, false});
      app_->pump(false);
    }
    settle(3);
  };
  tap(panels_x, strip / 2.0f);
  const auto menu = capture();
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "viewer_panels_menu.png", menu);
  // The menu drops below its title.
  int changed = 0;
  for (int y = strip + 4; y < strip + 200; ++y) changed += at(menu, int(panels_x) + 20, y) != at(before, int(panels_x) + 20, y);
  EXPECT_GT(changed, 20);
  // The first box is "Scene": unticking it closes the panel and the menu.
  ASSERT_TRUE(dock::is_open(state_->dock, dock::Tab::Scene));
  tap(panels_x, strip + ImGui::GetFrameHeightWithSpacing() / 2.0f + 6.0f);
  EXPECT_FALSE(dock::is_open(state_->dock, dock::Tab::Scene));
}

TEST_F(AppWindowTest, ASavedLayoutLoadsBackToTheSameDockPicture) {
  open();
  auto* dialogs = new vyo_explorer::prompts::ScriptedDialogs;
  app_->file_dialogs.reset(dialogs);
  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) / ("menus-layout-" + std::to_string(getpid()) + ".json");
  std::filesystem::remove(file);
  auto tap = [&](float x, float y) {
    for (bool down : {false, true, false}) {
      app_->push_input(app::PointerInput{x, y, down, false});
      app_->pump(false);
    }
    settle(3);
  };
  // Chooses a Panels menu entry by its recorded rectangle; the menu title sits right of "Go".
  auto choose = [&](std::string_view entry) {
    const float strip = ImGui::GetFrameHeight();
    tap(150.0f, strip / 2);
    const vyo_explorer::widgets::Record* r = app_->widget_records.find(entry);
    ASSERT_NE(r, nullptr) << entry;
    tap(r->rect.x + r->rect.width / 2, r->rect.y + r->rect.height / 2);
  };
  // The pointer rests over the viewport before each capture, so no control is drawn hovered in one
  // picture and not in the other.
  auto rest_pointer = [&] {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    app_->push_input(app::PointerInput{size.x / 2, size.y / 2, false, false});
    app_->pump(false);
    settle(3);
  };
  dock::hide_panel(state_->dock, state_->action_log, dock::Tab::TrackView);
  dock::hide_panel(state_->dock, state_->action_log, dock::Tab::ImageBrowser);
  settle(3);
  rest_pointer();
  const auto saved_picture = capture();
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "viewer_layout_saved.png", saved_picture);
  dialogs->answers.push_back(file);
  choose("Save Layout...");
  ASSERT_TRUE(std::filesystem::exists(file));
  choose("Reset Layout");
  EXPECT_TRUE(dock::is_open(state_->dock, dock::Tab::TrackView));
  dialogs->answers.push_back(file);
  choose("Load Layout...");
  settle(3);
  rest_pointer();
  const auto loaded_picture = capture();
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "viewer_layout_loaded.png", loaded_picture);
  // The dock's regions match pixel for pixel: the tab rows across the window, and the side columns,
  // whose bodies show no log text (the status line and the Action Log rows say what happened).
  const int top = int(ImGui::GetFrameHeight()) + 2, w = int(saved_picture.width());
  const int tab_rows = top + int(ImGui::GetFrameHeight()) + 4;
  int differ = 0, compared = 0;
  for (int y = top; y < int(saved_picture.height()); ++y) {
    for (int x = 0; x < w; ++x) {
      const bool side = x < w / 6 || (x >= w * 5 / 7 && y < int(saved_picture.height()) * 3 / 4);
      if (y >= tab_rows && !side) continue;
      ++compared;
      differ += at(saved_picture, x, y) != at(loaded_picture, x, y);
    }
  }
  EXPECT_GT(compared, 100000);
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(dialogs->asked.size(), 2u);
  std::filesystem::remove(file);
}

TEST_F(AppWindowTest, ClicksPickAtTheClickPixelAndEmptyClicksWriteOneRow) {
  state_->load_demo(1000);
  open();
  const Targets t = find_targets();
  ASSERT_TRUE(t.point && t.empty && t.frustum);
  const scene::ReconId id = state_->nodes[0].id;

  // The pointer clicks a point and has moved off it by the next frame: the click still selects the
  // point under the click.
  pointer(*t.empty, false);
  pointer(*t.point, false);
  pointer(*t.point, true);
  pointer(*t.point, false);
  pointer(*t.empty, false);
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_TRUE(state_->selected_point.has_value());
  EXPECT_EQ(state_->selected_point->first, id);
  EXPECT_FALSE(app_->viewport.click_request.has_value());
  // Hover follows the pointer: a point under it, nothing over empty space.
  pointer(*t.point, false);
  pointer(*t.point, false);
  EXPECT_TRUE(state_->hovered_point.has_value()) << app_->viewport.hover_request.has_value() << " "
                                                 << state_->hovered_image.has_value() << " " << (*t.point)[0] << ","
                                                 << (*t.point)[1];
  pointer(*t.empty, false);
  pointer(*t.empty, false);
  EXPECT_FALSE(state_->hovered_point.has_value());
  EXPECT_FALSE(state_->hovered_image.has_value());

  // Empty space with an image and a point selected: one row.
  state_->select_image(scene::ImageRef{id, 0});
  ASSERT_TRUE(state_->selected_point.has_value());
  ASSERT_TRUE(state_->selected_image.has_value());
  const std::uint64_t before = state_->action_log.last_revision();
  click(*t.empty);
  for (int i = 0; i < 2; ++i) frame();
  EXPECT_EQ(rows_since(before), (std::vector<std::string>{"Cleared selection"}));
  EXPECT_FALSE(state_->selected_point.has_value());
  EXPECT_FALSE(state_->selected_image.has_value());

  // Nothing selected: no row at all.
  const std::uint64_t quiet = state_->action_log.last_revision();
  click(*t.empty);
  for (int i = 0; i < 2; ++i) frame();
  EXPECT_EQ(rows_since(quiet), std::vector<std::string>{});

  // Alt on empty space keeps the selection.
  state_->select_image(scene::ImageRef{id, 1});
  click(*t.empty, true);
  for (int i = 0; i < 2; ++i) frame();
  EXPECT_EQ(state_->selected_image, (std::optional<scene::ImageRef>(scene::ImageRef{id, 1})));
}

TEST_F(AppWindowTest, DoubleClickingAFrustumLooksThroughItsImage) {
  state_->load_demo(1000);
  open();
  const Targets t = find_targets();
  ASSERT_TRUE(t.frustum);
  // Two clicks on nearby frames make a double click however slowly a loaded machine draws them.
  ImGui::GetIO().MouseDoubleClickTime = 60.0f;
  pointer(*t.frustum, false);
  pointer(*t.frustum, true);
  pointer(*t.frustum, false);
  pointer(*t.frustum, true);
  pointer(*t.frustum, false);
  ASSERT_TRUE(state_->selected_image.has_value());
  // The move animates for 0.2 s, then the view is installed.
  frames_until([&] { return app_->viewport.camera_view.has_value(); }, "the look-through view");
  ASSERT_TRUE(app_->viewport.camera_view.has_value());
  EXPECT_EQ(app_->viewport.camera_view->image, state_->selected_image->index);
  const auto& entries = state_->action_log.entries();
  EXPECT_TRUE(entries[entries.size() - 1].text.starts_with("Looking through ")) << entries[entries.size() - 1].text;
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "viewer_look_through.png", capture());
}

TEST_F(AppWindowTest, UploadsFollowVersionIdentityNotContent) {
  state_->load_demo(500);
  open();
  const scene::ReconId id = state_->nodes[0].id;
  // Nothing changed: nothing is uploaded, frusta stay.
  frame();
  EXPECT_EQ(app_->last_uploads().points_uploaded, 0u);
  EXPECT_FALSE(app_->last_uploads().frusta_rebuilt);
  EXPECT_FALSE(app_->last_uploads().frusta_recoloured);

  // A delete shares the base: no points upload, only the mask.
  ASSERT_EQ(state_->delete_point(id, 3), std::nullopt);
  frame();
  EXPECT_EQ(app_->last_uploads().points_uploaded, 0u);
  EXPECT_EQ(app_->last_uploads().mask_entries, 1u);
  ASSERT_EQ(state_->undo(id), std::nullopt);
  frame();
  EXPECT_EQ(app_->last_uploads().points_uploaded, 0u);
  EXPECT_EQ(app_->last_uploads().mask_entries, 1u);
  frame();
  EXPECT_EQ(app_->last_uploads().mask_entries, 0u);

  // Moving a camera makes a new base; undo goes back to the old base object, which is uploaded again
  // although its content matches what was shown before the move.
  const auto* first_base = state_->nodes[0].edited().shared_base().get();
  auto pose = orvane_core::edit::move_camera::pose_of(state_->nodes[0].recon(), 0);
  orvane_core_base::geometry::Se3Transform target = pose;
  target.translation[0] += 0.05;
  ASSERT_EQ(state_->move_camera(id, 0, target), std::nullopt);
  ASSERT_NE(state_->nodes[0].edited().shared_base().get(), first_base);
  frame();
  EXPECT_EQ(app_->last_uploads().points_uploaded, 1u);
  EXPECT_TRUE(app_->last_uploads().frusta_rebuilt);
  ASSERT_EQ(state_->undo(id), std::nullopt);
  frame();
  EXPECT_EQ(app_->last_uploads().points_uploaded, 1u);
  EXPECT_EQ(app_->renderer()->node(id)->uploaded_base.get(), first_base);
  frame();
  EXPECT_EQ(app_->last_uploads().points_uploaded, 0u);

  // Only the frustum size changed: frusta are rebuilt, nothing else.
  state_->frustum_size *= 2.0f;
  frame();
  EXPECT_TRUE(app_->last_uploads().frusta_rebuilt);
  EXPECT_EQ(app_->last_uploads().points_uploaded, 0u);
  EXPECT_FALSE(app_->last_uploads().track_rays_rebuilt);
}

// The demo with its features in `.sift` files beside it: feature k of every image at point k's pixel.
orvane_core::reconstruction::ZuvoReconstruction demo_with_sift_files(const std::filesystem::path& dir, std::size_t n) {
  auto r = orvane_core::reconstruction::demo(n);
  r.workspace_dir = dir;
  for (const auto& image : r.image_table.images) {
    auto data = orvane_sift_format::testing::sample_data(static_cast<std::uint32_t>(n));
    const auto& camera = r.image_table.cameras[image.camera_index];
    const auto c = image.camera_center();
    const auto rot = image.camera_to_world_rotation_flat();
    for (std::size_t k = 0; k < n; ++k) {
      const auto& p = r.point_set.points[k].position_xyzw;
      std::array<double, 3> ray{};
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) ray[a] += rot[3 * b + a] * (p[b] - c[b]);
      const auto pixel = camera.ray_to_pixel(ray);
      data.positions_xy.values[2 * k] = pixel ? float((*pixel)[0]) : 0.0f;
      data.positions_xy.values[2 * k + 1] = pixel ? float((*pixel)[1]) : 0.0f;
    }
    EXPECT_TRUE(orvane_sift_format::write_sift(dir / (image.name + ".sift"), data, 1));
  }
  return r;
}

// Whether a pixel within two of (x, y) has the rays' orange glow over the dark background.
bool orange_near(const orvane_core::camera::image::ImageU8& image, ImVec2 at) {
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      const int x = int(at.x) + dx, y = int(at.y) + dy;
      if (x < 0 || y < 0 || x >= int(image.width()) || y >= int(image.height())) continue;
      const std::uint8_t* p = &image.bytes()[(std::size_t(y) * image.width() + std::size_t(x)) * 3];
      if (p[0] > p[1] + 15 && p[1] > p[2] + 25 && p[0] > 60) return true;
    }
  }
  return false;
}

TEST_F(AppWindowTest, TheSelectedPointsRaysAreDrawnWhenItsObservationsAreSiftFeatures) {
  orvane_sift_format::testing::TempDir dir;
  const auto id = state_->append_node(state::SceneNode::create("sifted", std::nullopt, demo_with_sift_files(dir.path(), 200)));
  open();
  // A wide view from outside the camera ring, so every ray is in sight.
  state_->select_image(std::nullopt);
  app_->viewport.camera_view.reset();
  app_->viewport.camera.camera = orvane_core::camera::Camera::look_at({0.0, -14.0, 9.0}, {0.0, 0.0, 1.0}, {0.0, 0.0, 1.0});
  settle();
  const auto before = capture();
  state_->select_point(id, 21);
  settle();
  // Both observations of the point are features of the images' `.sift` files.
  EXPECT_EQ(app_->renderer()->track_ray_count(), 2u);
  const auto after = capture();
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "track_rays_sift.png", after);
  // Along each ray, from its camera's centre to the point, the glow lies where nothing was drawn before.
  const auto& recon = state_->nodes[0].recon();
  const auto& p = recon.point_set.points[21].position_xyzw;
  const auto body = app_->viewport_body.value_or(viewer_3d::ScreenRect{});
  int lit = 0, samples = 0;
  for (const std::uint32_t image : {5u, 6u}) {
    const auto line = app_->viewport.camera.project_line_clipped(recon.image_table.images[image].camera_center(),
                                                                 {p[0], p[1], p[2]}, body);
    ASSERT_TRUE(line.has_value());
    for (const float f : {0.3f, 0.4f, 0.5f, 0.6f, 0.7f}) {
      const ImVec2 at(line->first.x + f * (line->second.x - line->first.x),
                      line->first.y + f * (line->second.y - line->first.y));
      ++samples;
      if (orange_near(after, at) && !orange_near(before, at)) ++lit;
    }
  }
  EXPECT_GE(lit, samples - 2) << lit << " of " << samples << " samples along the rays glow";
}

TEST_F(AppWindowTest, RequestsAreClaimedBeforeTheyAreAnsweredAndWithdrawnOnesSkipped) {
  auto [sender, receiver] = mcp::server::RequestQueue::make();
  app_ = std::make_unique<App>(*loop_, *state_, std::move(receiver), true);
  app_->resumed();
  ASSERT_NE(app_->window(), nullptr);
  auto [kept_reply, kept_wait] = mcp::ReplyChannel::make();
  auto [gone_reply, gone_wait] = mcp::ReplyChannel::make();
  ASSERT_FALSE(sender.push(mcp::Request{mcp::commands::GetScene{}, std::move(gone_reply)}).has_value());
  ASSERT_FALSE(sender.push(mcp::Request{mcp::commands::CancelBackgroundTask{}, std::move(kept_reply)}).has_value());
  ASSERT_TRUE(gone_wait.withdraw());
  frame();
  ASSERT_EQ(kept_wait.wait_for(window::test_display::kDeadline), mcp::ReplyWait::Answered);
  const auto result = kept_wait.take_result();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().sentence(), "Nothing is running in the background.");
  EXPECT_TRUE(gone_wait.withdraw()) << "the window took a withdrawn call";

  // Once the window is gone the queue refuses new calls, and wake-ups are refused too.
  const app::EventLoopProxy proxy = loop_->proxy();
  EXPECT_TRUE(proxy.send(UserEvent{UserEvent::Kind::Wake}));
  app_.reset();
  loop_->end();
  auto [late_reply, late_wait] = mcp::ReplyChannel::make();
  EXPECT_TRUE(sender.push(mcp::Request{mcp::commands::GetScene{}, std::move(late_reply)}).has_value());
  EXPECT_FALSE(proxy.send(UserEvent{UserEvent::Kind::McpWake}));
}

// The child's side of the test below; it does nothing in an ordinary test run.
TEST(RunViewerChild, TwoRuns) {
  if (std::getenv("ORVANE_RUN_VIEWER_CHILD") == nullptr) GTEST_SKIP() << "runs only as the child of RunViewer";
  const int first = run_with_args({"--no-default-layout"});
  const int second = run_with_args({"--demo"});
  std::fflush(nullptr);
  _exit(first * 16 + second);
}

// A mapped window with this name anywhere under `parent`, or 0.
::Window find_window(Display* x, ::Window parent, const char* wanted) {
  ::Window root = 0, up = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(x, parent, &root, &up, &children, &count) == 0) return 0;
  ::Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    XWindowAttributes a{};
    if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
      if (std::string_view(name) == wanted && XGetWindowAttributes(x, children[i], &a) != 0 &&
          a.map_state == IsViewable) {
        found = children[i];
      }
      XFree(name);
    }
    if (found == 0) found = find_window(x, children[i], wanted);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The whole start-up in a child process, since a process runs the viewer's loop once: the window
// opens, logs its start row and ends with status 0 on a close; a second run in that process is refused.
TEST(RunViewer, OpensClosesWithStatusZeroAndRefusesASecondRun) {
  PrivateDisplay display("1920x1200x24");
  ASSERT_TRUE(display.ready());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A fresh process of this binary, running only the two runs below.
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("ORVANE_RUN_VIEWER_CHILD", "1", 1);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    char filter[] = "--gtest_filter=RunViewerChild.*";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter, nullptr};
    execv(self, argv);
    _exit(127);
  }
  close(fds[1]);
  Display* x = XOpenDisplay(display.name().c_str());
  ASSERT_NE(x, nullptr);
  ::Window w = 0;
  // Polled: the window is another process's, with no frame of ours to wait on.
  for (const auto until = std::chrono::steady_clock::now() + window::test_display::kDeadline;
       w == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    w = find_window(x, DefaultRootWindow(x), "VyO Explorer");
  }
  EXPECT_NE(w, 0u) << "the viewer's window did not appear";
  if (w != 0) {
    XWindowAttributes a{};
    XGetWindowAttributes(x, w, &a);
    EXPECT_EQ(a.width, 1280);
    EXPECT_EQ(a.height, 720);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", xlib::no);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", xlib::no));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, w, xlib::no, NoEventMask, &e);
    XSync(x, xlib::no);
  }
  int status = 0;
  bool ended = false;
  for (const auto until = std::chrono::steady_clock::now() + window::test_display::kDeadline;
       !ended && std::chrono::steady_clock::now() < until;) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  XCloseDisplay(x);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  ASSERT_TRUE(ended) << output;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) / 16, 0) << output;
  EXPECT_EQ(WEXITSTATUS(status) % 16, 1) << output;
  EXPECT_NE(output.find("VyO Explorer 0.3.0 started"), std::string::npos) << output;
  EXPECT_NE(output.find("VyO Explorer has already run in this process, and the viewer's window layer allows only "
                        "one event loop per process. Run the viewer in a new process.\n"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace vyo_explorer
