// The viewer's own input in its real window under a private X server, driven by xdotool: presses shorter
// than a frame, and Escape on an open menu.

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/app/app_window_test_support.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "orvane_core/reconstruction/demo.hpp"

namespace vyo_explorer {
namespace {

class InputWindow : public app_window_test::WindowTest {
 protected:
  void open(bool with_file) {
    id_ = state_->append_node(scene::SceneNode::demo(orvane_core::reconstruction::demo(1000)));
    state_->selected_recon = id_;
    if (with_file) {
      // A folder of its own: a save where no workspace is found marks the folder it writes into.
      const auto dir = std::filesystem::path(::testing::TempDir()) / ("input-window-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
      file_ = dir / "input_window_test.zuvo";
      ASSERT_FALSE(state_->write_node(id_, file_, true, std::nullopt).has_value());
    }
    start_app();
  }

  std::size_t rows_starting(std::string_view start) const {
    std::size_t n = 0;
    const auto& entries = state_->action_log.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) n += entries[i].text.starts_with(start) ? 1 : 0;
    return n;
  }

  static int open_popups() { return ImGui::GetCurrentContext()->OpenPopupStack.Size; }

  scene::ReconId id_;
  std::filesystem::path file_;
};

// Each tap is pressed and let go while no frame is drawn, as at one frame a second: the frame after it
// must still see the press.
TEST_F(InputWindow, EveryCtrlSTapBetweenTwoFramesStartsASave) {
  open(true);
  const std::size_t before = rows_starting("Saved ");
  for (int tap = 1; tap <= 50; ++tap) {
    xdotool("keydown ctrl keydown s sleep 0.1 keyup s keyup ctrl");
    ASSERT_EQ(rows_starting("Saved "), before + std::size_t(tap)) << "tap " << tap;
  }
  EXPECT_FALSE(ImGui::GetIO().KeyCtrl) << "the release reached the GUI too";
}

// Keys typed faster than the frames reach a text field in their order.
TEST_F(InputWindow, KeysTypedBetweenTwoFramesAllReachTheGui) {
  open(false);
  // Ctrl+G opens Go to Point, whose field takes the focus.
  xdotool("key --delay 0 ctrl+g");
  ASSERT_TRUE(state_->goto_point.open);
  for (int i = 0; i < 3; ++i) frame();
  xdotool("key --delay 0 4 2 BackSpace 7");
  EXPECT_EQ(state_->goto_point.text, "47");
}

TEST_F(InputWindow, EscapeClosesAnOpenMenuAndTheNextClickIsTaken) {
  open(false);
  struct Case {
    const char* menu;
  };
  for (const Case c : {Case{"File"}, Case{"Edit"}, Case{"Go"}, Case{"Panels"}}) {
    SCOPED_TRACE(c.menu);
    click_control(c.menu);
    ASSERT_GT(open_popups(), 0) << "the menu opened";
    xdotool("key Escape");
    EXPECT_EQ(open_popups(), 0) << "Escape closed it";
    // The first click after it lands: Image Detail's tab comes to the front of its group.
    const auto place = state_->dock.find_tab(dock::Tab::Viewer3D);
    ASSERT_TRUE(place);
    state_->dock.surfaces[place->surface].tree.nodes[place->node].active = place->position;
    frame();
    click_control("Image Detail");
    const dock::DockNode& leaf = state_->dock.surfaces[place->surface].tree.nodes[place->node];
    EXPECT_EQ(leaf.tabs[leaf.active], dock::Tab::ImageDetail);
  }
}

}  // namespace
}  // namespace vyo_explorer
