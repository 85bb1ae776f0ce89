// The dock's floating windows and the window's geometry to come back to, in the viewer's real window
// under a private X server with openbox.

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/app/app_window_test_support.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/layout/layout_application.hpp"
#include "vyo_explorer/layout/layout.hpp"
#include "vyo_explorer/window/glfw_window_host.hpp"

namespace vyo_explorer {
namespace {

using dock::Tab;
using layout::LayoutNode;
using window::WindowState;

class DockWindow : public app_window_test::WindowTest {
 protected:
  // A real reconstruction when ORVANE_SHOT_RECON names one, else the demo.
  void open() {
    if (const char* recon = std::getenv("ORVANE_SHOT_RECON")) {
      state_->open_files({std::filesystem::path(recon)});
      // The opening runs as a background task; it lands when polled after it finished.
      while (state_->background_task) {
        (void)state_->poll_background_task();
        std::this_thread::yield();
      }
    }
    if (state_->nodes.empty()) state_->append_node(scene::SceneNode::demo(orvane_core::reconstruction::demo(2000)));
    state_->selected_recon = state_->nodes.front().id;
    start_app();
  }

  std::optional<window::WindowObservation> observed() const { return state_->window.observed; }
};

// Track View and Camera Intrinsics in a floating window over a main area of the 3D viewer and Scene.
layout::Layout floating_layout(std::optional<layout::LayoutRect> rect) {
  layout::Layout l;
  l.main = LayoutNode::split(layout::SplitDirection::LeftRight, 0.25f, LayoutNode::leaf({Tab::Scene}),
                             LayoutNode::leaf({Tab::Viewer3D, Tab::ImageDetail}));
  l.windows.push_back(layout::LayoutWindow{LayoutNode::leaf({Tab::CameraIntrinsics, Tab::TrackView}), rect});
  return l;
}

TEST_F(DockWindow, AFloatingWindowIsDrawnWhereTheLayoutPutsItAndTakesClicks) {
  open();
  const layout::LayoutRect rect{700, 260, 560, 420};
  ASSERT_TRUE(dock::apply_layout(state_->dock, floating_layout(rect)));
  for (int i = 0; i < 3; ++i) frame();

  // Laid out inside the asked-for rectangle, below its title bar.
  const auto body = dock::panel_body_points(state_->dock, Tab::CameraIntrinsics);
  ASSERT_TRUE(body) << "the floating panel has a body";
  EXPECT_GE(body->min[0], rect.x);
  EXPECT_GT(body->min[1], rect.y + ImGui::GetFrameHeight());
  EXPECT_LE(body->max[0], rect.x + rect.width);
  EXPECT_LE(body->max[1], rect.y + rect.height);
  ASSERT_TRUE(dock::panel_body_points(state_->dock, Tab::TrackView)) << "the hidden tab is laid out too";

  // Its rectangle reads back as the window's.
  const layout::Layout back = layout::Layout::from_dock(state_->dock);
  ASSERT_EQ(back.windows.size(), 1u);
  ASSERT_TRUE(back.windows[0].rect);
  EXPECT_EQ(*back.windows[0].rect, rect);

  // On screen: the panel's body is drawn over what would otherwise be the 3D viewer.
  const auto shot = capture();
  (void)orvane_core::camera::codecs::write_png(app_window_test::shot_dir() / "floating_window.png", shot);

  // A real click on its other tab brings Track View to the front of the window.
  click_control("Track View");
  const auto place = state_->dock.find_tab(Tab::TrackView);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->surface, 1u);
  const dock::DockNode& leaf = state_->dock.surfaces[1].tree.nodes[place->node];
  EXPECT_EQ(leaf.tabs[leaf.active], Tab::TrackView);
  // The title follows the front panel; the close button closes both panels.
  EXPECT_NE(app_->widget_records.find("Track View"), nullptr);
  const ImGuiStyle& style = ImGui::GetStyle();
  click_at(rect.x + rect.width - style.FramePadding.x - ImGui::GetFontSize() / 2, rect.y + ImGui::GetFrameHeight() / 2);
  EXPECT_FALSE(state_->dock.find_tab(Tab::TrackView));
  EXPECT_FALSE(state_->dock.find_tab(Tab::CameraIntrinsics));
  EXPECT_TRUE(state_->dock.find_tab(Tab::Viewer3D));
}

// The dock's first frame already leaves the menu bar its row: the panels do not start under it and jump
// down a frame later (on a fresh start that first frame stays up while the file's first uploads run).
TEST_F(DockWindow, TheFirstFrameLaysThePanelsOutBelowTheMenuBar) {
  state_->append_node(scene::SceneNode::demo(orvane_core::reconstruction::demo(2000)));
  app_ = std::make_unique<App>(*loop_, *state_, std::nullopt, true);
  app_->resumed();
  ASSERT_FALSE(app_->fatal()) << app_->fatal()->message();
  const auto top = [&] { return state_->dock.main_tree().nodes[0].area.value_or(dock::Rect{}).min[1]; };
  frame();
  const float first = top();
  const vyo_explorer::widgets::Record* file = app_->widget_records.find("File");
  ASSERT_NE(file, nullptr);
  EXPECT_GE(first, file->rect.y + file->rect.height) << "the first frame's panels start under the menu bar";
  wait_shown();
  EXPECT_EQ(top(), first) << "the panels moved once the menu bar had been drawn";
}

TEST_F(DockWindow, AFloatingWindowWithoutARectangleStillAppears) {
  open();
  ASSERT_TRUE(dock::apply_layout(state_->dock, floating_layout(std::nullopt)));
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_TRUE(dock::panel_body_points(state_->dock, Tab::CameraIntrinsics));
  ASSERT_TRUE(state_->dock.surfaces[1].screen_rect);
}

// A size asked of a maximized window is the size it comes back to, whatever the window system showed
// on the way.
TEST_F(DockWindow, ASizeAskedOfAMaximizedWindowIsTheSizeItIsRestoredTo) {
  open();
  window::GlfwWindowHost host(app_->window());
  host.set_state(WindowState::Maximized);
  const auto maximized = [&] {
    return observed() && observed()->state == WindowState::Maximized && observed()->inner_size[0] > 1000;
  };
  ASSERT_TRUE(frames_until(maximized, "the window maximized"));

  layout::WindowLayout doc;
  doc.window = window::WindowChange{};
  doc.window->inner_size = std::array<std::uint32_t, 2>{900, 650};
  ASSERT_TRUE(dock::apply_window_layout(state_->dock, state_->window, host, doc));
  // The window system un-maximizes, resizes and maximizes again over the next frames.
  int maximized_frames = 0;
  ASSERT_TRUE(frames_until([&] {
    maximized_frames = maximized() && !state_->window.settling ? maximized_frames + 1 : 0;
    return maximized_frames >= 30;
  }, "the resize carried out and 30 frames in a row of the window maximized"));
  ASSERT_TRUE(state_->window.restore);
  EXPECT_EQ(state_->window.restore->inner_size, (std::array<std::uint32_t, 2>{900, 650}));

  // Restored, the window takes that size, and the geometry follows it again.
  host.set_state(WindowState::Normal);
  ASSERT_TRUE(frames_until([&] {
    return observed() && observed()->state == WindowState::Normal && observed()->inner_size[0] < 1000;
  }, "the window restored"));
  EXPECT_EQ(observed()->inner_size, (std::array<std::uint32_t, 2>{900, 650}));
  EXPECT_EQ(state_->window.restore->inner_size, (std::array<std::uint32_t, 2>{900, 650}));
}

}  // namespace
}  // namespace vyo_explorer
