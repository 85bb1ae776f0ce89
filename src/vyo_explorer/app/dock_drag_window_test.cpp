// Dragging tabs in the viewer's real window under a private X server with openbox, with real pointer
// input from xdotool: each kind of drop, cancelling, slow frames, and the dragged arrangement read back
// through the layout tools and the saved layout.

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/app/app_window_test_support.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/layout/layout.hpp"
#include "vyo_explorer/layout/layout_application.hpp"
#include "vyo_explorer/mcp/agent.hpp"
#include "vyo_explorer/mcp/layout.hpp"
#include "vyo_explorer/prompts/file_dialogs.hpp"
#include "vyo_explorer/window/glfw_window_host.hpp"

namespace vyo_explorer {
namespace {

using dock::Tab;
using layout::Layout;
using layout::LayoutNode;
using D = layout::SplitDirection;

// The stock arrangement with its four corner groups replaced.
LayoutNode stock_with(LayoutNode left, LayoutNode views, LayoutNode right, LayoutNode bottom) {
  return LayoutNode::split(
      D::LeftRight, 0.18f, std::move(left),
      LayoutNode::split(D::TopBottom, 0.8f, LayoutNode::split(D::LeftRight, 0.67f, std::move(views), std::move(right)),
                        std::move(bottom)));
}
LayoutNode stock_left() {
  return LayoutNode::split(D::TopBottom, 0.72f, LayoutNode::leaf({Tab::Scene}), LayoutNode::leaf({Tab::BackgroundTask}));
}
LayoutNode stock_views() { return LayoutNode::leaf({Tab::Viewer3D, Tab::ImageDetail}); }
LayoutNode stock_right() { return LayoutNode::leaf({Tab::TrackView, Tab::CameraIntrinsics}); }
LayoutNode stock_bottom() { return LayoutNode::leaf({Tab::ImageBrowser, Tab::ActionLog, Tab::EditHistory}); }

// The demo's sphere grown to `n` points by repeating its 2000 points with a small seeded jitter: building
// the demo itself at a million points relaxes the whole sphere, far slower than drawing it.
orvane_core::reconstruction::ZuvoReconstruction large_demo(std::size_t n) {
  auto r = orvane_core::reconstruction::demo(2000);
  auto& ps = r.point_set;
  auto& sift = std::get<orvane_core::reconstruction::SiftFiles>(ps.observation_source);
  const std::size_t base = ps.points.size(), images = r.image_table.images.size();
  std::uint64_t seed = 221907997;
  const auto jitter = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (double((seed >> 33) & 0xffff) / 65535.0 - 0.5) * 0.02;
  };
  ps.points.reserve(n);
  for (std::size_t k = base; k < n; ++k) {
    auto p = ps.points[k % base];
    for (int a = 0; a < 3; ++a) p.position_xyzw[a] += jitter();
    ps.points.push_back(p);
    const auto a = std::uint32_t(k % images), b = std::uint32_t((k + 1) % images);
    ps.observations.push_back({std::min(a, b), std::uint32_t(k)});
    ps.observations.push_back({std::max(a, b), std::uint32_t(k)});
    sift.feature_indexes.push_back(std::uint32_t(k));
    sift.feature_indexes.push_back(std::uint32_t(k));
    ps.observation_counts.push_back(2);
  }
  r.metadata.point_count = std::uint32_t(n);
  r.metadata.observation_count = std::uint32_t(2 * n);
  r.rebuild_derived_fields();
  return r;
}

class DockDrag : public app_window_test::WindowTest {
 protected:
  // A real reconstruction when ORVANE_SHOT_RECON names one, else the demo with `points` points.
  void open(std::size_t points = 2000) {
    if (const char* recon = std::getenv("ORVANE_SHOT_RECON"); recon != nullptr && points == 2000) {
      state_->open_files({std::filesystem::path(recon)});
      while (state_->background_task) {
        (void)state_->poll_background_task();
        std::this_thread::yield();
      }
    }
    if (state_->nodes.empty()) {
      state_->append_node(scene::SceneNode::demo(points == 2000 ? orvane_core::reconstruction::demo(points)
                                                                : large_demo(points)));
    }
    state_->selected_recon = state_->nodes.front().id;
    start_app();
  }

  void reset_layout() {
    state_->dock = Layout::default_layout().to_dock();
    for (int i = 0; i < 3; ++i) frame();
  }

  // The middle of a tab as drawn in the last frame, in window coordinates.
  std::array<int, 2> tab_centre(std::string_view title) {
    const vyo_explorer::widgets::Record* r = app_->widget_records.find(title);
    EXPECT_NE(r, nullptr) << title;
    if (r == nullptr) return {0, 0};
    return {int(r->rect.x + r->rect.width / 2), int(r->rect.y + r->rect.height / 2)};
  }

  // A point of a panel's body: (fx, fy) as shares of its width and height.
  std::array<int, 2> in_body(Tab tab, float fx, float fy) {
    const auto body = dock::panel_body_points(state_->dock, tab);
    EXPECT_TRUE(body) << dock::wire_name(tab);
    if (!body) return {0, 0};
    return {int(body->min[0] + (body->max[0] - body->min[0]) * fx), int(body->min[1] + (body->max[1] - body->min[1]) * fy)};
  }

  // The xdotool words of a drag from `from` to `to` (window coordinates) in `steps` moves, then
  // `before_release`, then the button let go.
  std::string drag_words(std::array<int, 2> from, std::array<int, 2> to, int steps = 8, const std::string& before_release = "") {
    int wx = 0, wy = 0;
    glfwGetWindowPos(app_->window(), &wx, &wy);
    std::ostringstream s;
    s << "mousemove --sync " << wx + from[0] << ' ' << wy + from[1] << " mousedown 1";
    for (int i = 1; i <= steps; ++i) {
      const int x = from[0] + (to[0] - from[0]) * i / steps, y = from[1] + (to[1] - from[1]) * i / steps;
      s << " mousemove --sync " << wx + x << ' ' << wy + y;
    }
    s << before_release << " mouseup 1";
    return s.str();
  }

  // The whole drag between two frames, as when frames are slow.
  void drag(std::array<int, 2> from, std::array<int, 2> to, const std::string& before_release = "") {
    xdotool(drag_words(from, to, 8, before_release));
    settle(2);
  }

  // The drag at the pointer's own pace while frames keep being drawn, each frame lasting at least
  // `frame_seconds` (the rest of it waited out, as a slow frame would); gives how many were drawn.
  int drag_while_drawing(std::array<int, 2> from, std::array<int, 2> to, double step_seconds, double frame_seconds) {
    std::string words = drag_words(from, to, 6);
    // A pause after each move, so frames come between them.
    std::string paced;
    std::istringstream in(words);
    for (std::string w; in >> w;) {
      if (w == "mousemove" && !paced.empty()) paced += "sleep " + std::to_string(step_seconds) + " ";
      paced += w + " ";
    }
    paced += "sleep " + std::to_string(step_seconds);
    std::atomic<bool> done{false};
    int status = -1;
    std::thread runner([&] {
      status = std::system(("xdotool " + paced).c_str());
      done = true;
    });
    int frames = 0;
    while (!done) {
      const auto start = std::chrono::steady_clock::now();
      XSync(glfwGetX11Display(), xlib::no);
      frame();
      ++frames;
      std::this_thread::sleep_until(start + std::chrono::duration<double>(frame_seconds));
    }
    runner.join();
    EXPECT_EQ(status, 0) << paced;
    settle(2);
    return frames;
  }

  Layout arrangement() const { return Layout::from_dock(state_->dock); }

  void shot(const std::string& name) {
    for (int i = 0; i < 2; ++i) frame();
    (void)orvane_core::camera::codecs::write_png(app_window_test::shot_dir() / ("drag_" + name + ".png"), capture());
  }

  // get_window_layout as an agent reads it.
  mcp::Json agent_layout() {
    window::GlfwWindowHost host(app_->window());
    mcp::ViewportView view;
    mcp::Agent agent{*state_, view, host, state_->window};
    return mcp::layout::get_window_layout(agent);
  }
};

TEST_F(DockDrag, EachDropLandsWhereTheTabIsLetGo) {
  open();
  const auto leaf = [](std::vector<Tab> tabs, Tab active) { return LayoutNode::leaf(std::move(tabs), active); };
  struct Case {
    const char* name;
    Tab tab;
    std::function<std::array<int, 2>()> to;
    LayoutNode main;
  };
  const std::vector<Case> cases = {
      {"into_group_body", Tab::TrackView, [&] { return in_body(Tab::Viewer3D, 0.5f, 0.5f); },
       stock_with(stock_left(), leaf({Tab::Viewer3D, Tab::ImageDetail, Tab::TrackView}, Tab::TrackView),
                  LayoutNode::leaf({Tab::CameraIntrinsics}), stock_bottom())},
      {"into_tab_row", Tab::CameraIntrinsics,
       [&] {
         const auto* r = app_->widget_records.find("Edit History");
         return std::array<int, 2>{int(r->rect.x + r->rect.width + 40), int(r->rect.y + r->rect.height / 2)};
       },
       stock_with(stock_left(), stock_views(), LayoutNode::leaf({Tab::TrackView}),
                  leaf({Tab::ImageBrowser, Tab::ActionLog, Tab::EditHistory, Tab::CameraIntrinsics},
                       Tab::CameraIntrinsics))},
      {"split_right", Tab::ActionLog, [&] { return in_body(Tab::Viewer3D, 0.95f, 0.5f); },
       stock_with(stock_left(), LayoutNode::split(D::LeftRight, 0.5f, stock_views(), LayoutNode::leaf({Tab::ActionLog})),
                  stock_right(), LayoutNode::leaf({Tab::ImageBrowser, Tab::EditHistory}))},
      {"split_top", Tab::ImageBrowser, [&] { return in_body(Tab::TrackView, 0.5f, 0.05f); },
       stock_with(stock_left(), stock_views(),
                  LayoutNode::split(D::TopBottom, 0.5f, LayoutNode::leaf({Tab::ImageBrowser}), stock_right()),
                  LayoutNode::leaf({Tab::ActionLog, Tab::EditHistory}))},
      {"split_left_of_own_group", Tab::ImageDetail, [&] { return in_body(Tab::Viewer3D, 0.05f, 0.5f); },
       stock_with(stock_left(),
                  LayoutNode::split(D::LeftRight, 0.5f, LayoutNode::leaf({Tab::ImageDetail}), LayoutNode::leaf({Tab::Viewer3D})),
                  stock_right(), stock_bottom())},
      {"split_bottom_collapsing_its_column", Tab::Scene, [&] { return in_body(Tab::ImageBrowser, 0.5f, 0.95f); },
       LayoutNode::split(
           D::LeftRight, 0.18f, LayoutNode::leaf({Tab::BackgroundTask}),
           LayoutNode::split(D::TopBottom, 0.8f, LayoutNode::split(D::LeftRight, 0.67f, stock_views(), stock_right()),
                             LayoutNode::split(D::TopBottom, 0.5f, stock_bottom(), LayoutNode::leaf({Tab::Scene}))))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_layout();
    const auto from = tab_centre(dock::title(c.tab));
    drag(from, c.to());
    const Layout back = arrangement();
    ASSERT_TRUE(back.main);
    EXPECT_EQ(*back.main, c.main);
    EXPECT_TRUE(back.windows.empty());
    EXPECT_FALSE(state_->dock.drag) << "the drag ended with the release";
    shot(c.name);
  }
}

TEST_F(DockDrag, ATabLetGoOutsideEveryGroupFloatsAndDocksAgain) {
  open();
  // Past the window's right edge: the pointer stays the window's while the button is held.
  int w = 0, h = 0;
  glfwGetWindowSize(app_->window(), &w, &h);
  const auto from = tab_centre("Edit History");
  drag(from, {w + 120, h / 2});
  Layout back = arrangement();
  ASSERT_TRUE(back.main);
  EXPECT_EQ(*back.main, stock_with(stock_left(), stock_views(), stock_right(),
                                   LayoutNode::leaf({Tab::ImageBrowser, Tab::ActionLog})));
  ASSERT_EQ(back.windows.size(), 1u);
  EXPECT_EQ(back.windows[0].tree, LayoutNode::leaf({Tab::EditHistory}));
  // Drawn inside the docking area, the window's title under the pointer as far as it fits.
  ASSERT_TRUE(back.windows[0].rect);
  const layout::LayoutRect rect = *back.windows[0].rect;
  EXPECT_LE(rect.x + rect.width, float(w));
  EXPECT_GE(rect.y, 0.0f);
  ASSERT_TRUE(dock::panel_body_points(state_->dock, Tab::EditHistory)) << "the window is drawn";
  // The agent reads the same.
  const mcp::Json doc = agent_layout();
  const auto& windows = doc.find("window_layout")->find("layout")->find("windows")->as_array();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(*doc.find("panels")->find("edit_history")->find("open"), mcp::Json(true));
  shot("float");

  // Its tab dragged onto the Scene panel docks it there, and the empty window goes.
  drag(tab_centre("Edit History"), in_body(Tab::Scene, 0.5f, 0.5f));
  back = arrangement();
  ASSERT_TRUE(back.main);
  EXPECT_EQ(*back.main,
            stock_with(LayoutNode::split(D::TopBottom, 0.72f, LayoutNode::leaf({Tab::Scene, Tab::EditHistory}, Tab::EditHistory),
                                         LayoutNode::leaf({Tab::BackgroundTask})),
                       stock_views(), stock_right(), LayoutNode::leaf({Tab::ImageBrowser, Tab::ActionLog})));
  EXPECT_TRUE(back.windows.empty());
  shot("dock_from_window");
}

TEST_F(DockDrag, EscapeOrALetGoWhereItStartedLeavesEverythingAsItWas) {
  open();
  const Layout stock = arrangement();
  const auto from = tab_centre("3D Viewer");
  // Escape while held: the release over another group drops nothing.
  drag(from, in_body(Tab::TrackView, 0.5f, 0.5f), " key Escape");
  EXPECT_EQ(arrangement(), stock);
  EXPECT_FALSE(state_->dock.drag);
  // Out over another group and back to the tab.
  int wx = 0, wy = 0;
  glfwGetWindowPos(app_->window(), &wx, &wy);
  const auto far = in_body(Tab::TrackView, 0.5f, 0.5f);
  drag(from, far,
       " mousemove --sync " + std::to_string(wx + from[0] + 1) + " " + std::to_string(wy + from[1]));
  EXPECT_EQ(arrangement(), stock);
  // A plain click on the other tab still brings it forward.
  click_control("Image Detail");
  const auto place = state_->dock.find_tab(Tab::ImageDetail);
  ASSERT_TRUE(place);
  const dock::DockNode& node = state_->dock.surfaces[0].tree.nodes[place->node];
  EXPECT_EQ(node.tabs[node.active], Tab::ImageDetail);
}

TEST_F(DockDrag, WhileATabIsDraggedTheLandingPlaceIsHighlighted) {
  open();
  const auto from = tab_centre("Action Log");
  const auto to = in_body(Tab::Viewer3D, 0.95f, 0.5f);
  int wx = 0, wy = 0;
  glfwGetWindowPos(app_->window(), &wx, &wy);
  // Held over the 3D viewer's right edge, frames drawn.
  std::string words = drag_words(from, to, 6);
  words = words.substr(0, words.rfind(" mouseup 1"));
  xdotool(words);
  settle(3);
  ASSERT_TRUE(state_->dock.drag);
  EXPECT_TRUE(state_->dock.drag->moved);
  const auto shot_image = capture();
  (void)orvane_core::camera::codecs::write_png(app_window_test::shot_dir() / "drag_highlight.png", shot_image);
  xdotool("mouseup 1");
  settle(2);
  EXPECT_FALSE(state_->dock.drag);
  ASSERT_TRUE(arrangement().main);
}

// At a million points a frame takes about a second: a press, its moves and its release all come between
// two frames, or a few frames come between the moves; either way the tab lands where it was let go.
TEST_F(DockDrag, ADragSurvivesFramesOfASecond) {
  open(1'000'000);
  const auto t0 = std::chrono::steady_clock::now();
  frame();
  const double frame_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("a frame at a million points took %.2f s\n", frame_seconds);
  drag(tab_centre("Track View"), in_body(Tab::Viewer3D, 0.5f, 0.5f));
  Layout back = arrangement();
  ASSERT_TRUE(back.main);
  EXPECT_EQ(*back.main,
            stock_with(stock_left(), LayoutNode::leaf({Tab::Viewer3D, Tab::ImageDetail, Tab::TrackView}, Tab::TrackView),
                       LayoutNode::leaf({Tab::CameraIntrinsics}), stock_bottom()));
  // Moves 0.3 s apart under frames of a second: several moves, or a move and the release, share a frame.
  const int frames = drag_while_drawing(tab_centre("Action Log"), in_body(Tab::Scene, 0.5f, 0.95f), 0.3,
                                        std::max(1.0, frame_seconds));
  std::printf("%d frames drawn during the paced drag\n", frames);
  back = arrangement();
  ASSERT_TRUE(back.main);
  EXPECT_EQ(*back.main,
            stock_with(LayoutNode::split(D::TopBottom, 0.72f,
                                         LayoutNode::split(D::TopBottom, 0.5f, LayoutNode::leaf({Tab::Scene}),
                                                           LayoutNode::leaf({Tab::ActionLog})),
                                         LayoutNode::leaf({Tab::BackgroundTask})),
                       LayoutNode::leaf({Tab::Viewer3D, Tab::ImageDetail, Tab::TrackView}, Tab::TrackView),
                       LayoutNode::leaf({Tab::CameraIntrinsics}), LayoutNode::leaf({Tab::ImageBrowser, Tab::EditHistory})));
}

TEST_F(DockDrag, ADraggedArrangementGoesThroughSaveLayoutAndSetWindowLayout) {
  open();
  drag(tab_centre("Camera Intrinsics"), in_body(Tab::Scene, 0.5f, 0.95f));
  int w = 0, h = 0;
  glfwGetWindowSize(app_->window(), &w, &h);
  drag(tab_centre("Action Log"), {w / 2, -40});
  for (int i = 0; i < 3; ++i) frame();
  const Layout dragged = arrangement();
  ASSERT_EQ(dragged.windows.size(), 1u);
  ASSERT_TRUE(dragged.windows[0].rect);

  // Panels > Save Layout... into a file of the test's own.
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("dock-drag-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "dragged-layout.json";
  auto dialogs = std::make_unique<prompts::ScriptedDialogs>();
  dialogs->answers.push_back(file);
  app_->file_dialogs = std::move(dialogs);
  click_control("Panels");
  click_control("Save Layout...");
  ASSERT_TRUE(std::filesystem::exists(file));
  const auto saved = layout::WindowLayout::from_json(std::string(
      std::istreambuf_iterator<char>(std::ifstream(file).rdbuf()), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(std::holds_alternative<Layout>(saved->layout));
  EXPECT_EQ(std::get<Layout>(saved->layout), dragged);

  // Back to stock, then the agent's get_window_layout document of the dragged arrangement given again.
  const mcp::Json doc = *agent_layout().find("window_layout");
  reset_layout();
  ASSERT_NE(arrangement(), dragged);
  window::GlfwWindowHost host(app_->window());
  mcp::ViewportView view;
  mcp::Agent agent{*state_, view, host, state_->window};
  ASSERT_TRUE(mcp::layout::set_window_layout(agent, doc));
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(arrangement(), dragged);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vyo_explorer
