// The viewer's own input in its real window under a private X server, driven by xdotool: presses shorter
// than a frame, and Escape on an open menu.

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/app/app_window_test_support.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "orvane_core/reconstruction/demo.hpp"

extern char** environ;

namespace vyo_explorer {
namespace {

class InputWindow : public app_window_test::WindowTest {
 protected:
  // The saved file's folder goes once the app that wrote it has gone.
  void TearDown() override {
    WindowTest::TearDown();
    if (!file_.empty()) std::filesystem::remove_all(file_.parent_path());
  }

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

  std::size_t cursor() { return state_->node(id_)->history.cursor; }

  // xdotool with these arguments while frames keep being drawn, then settled.
  void xdotool_during_frames(const std::vector<std::string>& args) {
    std::vector<std::string> all{"xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      XSync(glfwGetX11Display(), xlib::no);
      frame();
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdotool failed";
    settle();
  }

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

// A chord typed in one go (xdotool key ctrl+g) lets its keys go right after pressing them: when a frame
// takes the modifier's press and the next takes the key's press with the modifier's release, the key
// would be seen without it. Every one must take effect, whether the chord comes while no frame is drawn
// (as under a frame of a second or more) or while frames run.
TEST_F(InputWindow, EveryChordTypedInOneGoTakesEffect) {
  open(true);
  constexpr int kTaps = 10;
  for (const bool during_frames : {false, true}) {
    SCOPED_TRACE(during_frames ? "while frames are drawn" : "between two frames");
    const auto type = [&](const char* chord) {
      if (during_frames) xdotool_during_frames({"key", chord});
      else xdotool(std::string("key ") + chord);
    };
    int missed = 0;
    for (int tap = 0; tap < kTaps; ++tap) {
      type("ctrl+g");
      missed += state_->goto_point.open ? 0 : 1;
      state_->goto_point.close();
      // The field lets go of the keyboard a frame later.
      frame();
      frame();
    }
    EXPECT_EQ(missed, 0) << "Ctrl+G";
    missed = 0;
    for (int tap = 0; tap < kTaps; ++tap) {
      const std::size_t before = rows_starting("Saved ");
      type("ctrl+s");
      missed += rows_starting("Saved ") == before + 1 ? 0 : 1;
    }
    EXPECT_EQ(missed, 0) << "Ctrl+S";
    // Something to undo: one deleted point a step.
    const std::size_t base = cursor();
    for (int p = 0; p < kTaps; ++p) {
      ASSERT_EQ(state_->delete_point(id_, std::uint32_t(p + (during_frames ? kTaps : 0))), std::nullopt);
    }
    ASSERT_EQ(cursor(), base + kTaps);
    missed = 0;
    for (int tap = 0; tap < kTaps; ++tap) {
      const std::size_t before = cursor();
      type("ctrl+z");
      missed += cursor() + 1 == before ? 0 : 1;
    }
    EXPECT_EQ(missed, 0) << "Ctrl+Z";
    missed = 0;
    for (int tap = 0; tap < kTaps; ++tap) {
      const std::size_t before = cursor();
      type("ctrl+shift+z");
      missed += cursor() == before + 1 ? 0 : 1;
    }
    EXPECT_EQ(missed, 0) << "Ctrl+Shift+Z";
    EXPECT_FALSE(ImGui::GetIO().KeyCtrl || ImGui::GetIO().KeyShift) << "the releases reached the GUI too";
  }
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

// What a person types into Go to Point replaces the text it opens with: the text kept from the last time
// (after Escape) and the identifier of the selected point alike.
TEST_F(InputWindow, GoToPointTakesTheTypedIndexInPlaceOfTheTextItOpensWith) {
  open(false);
  const auto type = [&](const char* keys) {
    xdotool("key --delay 0 ctrl+g");
    ASSERT_TRUE(state_->goto_point.open);
    for (int i = 0; i < 3; ++i) frame();
    xdotool(std::string("type --delay 20 ") + keys);
  };
  // Typed, then left with Escape: the text is kept for the next opening.
  type("200");
  xdotool("key Escape");
  ASSERT_FALSE(state_->goto_point.open);
  EXPECT_EQ(state_->goto_point.text, "200");
  type("250");
  EXPECT_EQ(state_->goto_point.text, "250");
  xdotool("key Return");
  EXPECT_FALSE(state_->goto_point.open) << state_->goto_point.error.value_or("");
  ASSERT_TRUE(state_->selected_point);
  EXPECT_EQ(state_->selected_point->second, 250u);

  // With a point selected the dialog opens on its identifier; a bare index typed over it goes there.
  state_->select_point(id_, 3);
  xdotool("key --delay 0 ctrl+g");
  ASSERT_TRUE(state_->goto_point.open);
  EXPECT_TRUE(state_->goto_point.text.starts_with("pt3d_") && state_->goto_point.text.ends_with("_3"))
      << state_->goto_point.text;
  for (int i = 0; i < 3; ++i) frame();
  xdotool("type --delay 20 7");
  EXPECT_EQ(state_->goto_point.text, "7");
  xdotool("key Return");
  EXPECT_FALSE(state_->goto_point.open) << state_->goto_point.error.value_or("");
  ASSERT_TRUE(state_->selected_point);
  EXPECT_EQ(state_->selected_point->second, 7u);
}

// Digits typed at once after the dialog is asked for, with no frame drawn in between: the first lands in
// the frame the field takes the keyboard (after Ctrl+G) or in the frame the dialog opens (after the
// menu entry's click), and is kept either way.
TEST_F(InputWindow, ADigitTypedTheMomentGoToPointOpensIsKept) {
  id_ = state_->append_node(scene::SceneNode::demo(orvane_core::reconstruction::demo(20000)));
  state_->selected_recon = id_;
  start_app();
  struct Case {
    const char* how;
    bool from_menu;
  };
  for (const Case c : {Case{"Ctrl+G", false}, Case{"Go > Go to Point...", true}}) {
    SCOPED_TRACE(c.how);
    state_->select_point(id_, 5);
    if (c.from_menu) {
      click_control("Go");
      const vyo_explorer::widgets::Record* entry = app_->widget_records.find("Go to Point...");
      ASSERT_NE(entry, nullptr);
      int wx = 0, wy = 0;
      glfwGetWindowPos(app_->window(), &wx, &wy);
      xdotool("mousemove --sync " + std::to_string(wx + int(entry->rect.x + entry->rect.width / 2)) + " " +
              std::to_string(wy + int(entry->rect.y + entry->rect.height / 2)) + " click 1 type --delay 0 13397");
    } else {
      xdotool("key --delay 0 ctrl+g type --delay 0 13397");
    }
    ASSERT_TRUE(state_->goto_point.open);
    EXPECT_EQ(state_->goto_point.text, "13397");
    xdotool("key Escape");
    ASSERT_FALSE(state_->goto_point.open);
    for (int i = 0; i < 3; ++i) frame();
  }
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

// The window gets no motion once the pointer is outside it: the last one it had, over a control, must not
// keep that control hovered (its tooltip stayed up while the pointer rested outside the window).
TEST_F(InputWindow, ThePointerLeavingTheWindowHoversNothingInIt) {
  open(false);
  const vyo_explorer::widgets::Record* file = app_->widget_records.find("File");
  ASSERT_NE(file, nullptr);
  const auto [wx, wy, ww, wh] = client_rect();
  const auto inside = [&] {
    const ImVec2 at = ImGui::GetIO().MousePos;
    return at.x >= 0.0f && at.y >= 0.0f && at.x < float(ww) && at.y < float(wh);
  };
  xdotool("mousemove --sync " + std::to_string(wx + int(file->rect.x + file->rect.width / 2)) + " " +
          std::to_string(wy + int(file->rect.y + file->rect.height / 2)));
  ASSERT_TRUE(inside());
  ASSERT_NE(ImGui::GetCurrentContext()->HoveredWindow, nullptr) << "the menu bar is under the pointer";
  // A point of the screen beside the window, right of it where there is room, else left or below it.
  int x = wx + ww + 40, y = wy + wh / 2;
  if (x >= XDisplayWidth(x_, XDefaultScreen(x_))) x = wx - 40;
  if (x < 0) x = wx + ww / 2, y = wy + wh + 40;
  xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
  settle(2);
  EXPECT_FALSE(inside()) << ImGui::GetIO().MousePos.x << ", " << ImGui::GetIO().MousePos.y;
  EXPECT_EQ(ImGui::GetCurrentContext()->HoveredWindow, nullptr);
  // Back in, the pointer is followed again.
  xdotool("mousemove --sync " + std::to_string(wx + ww / 2) + " " + std::to_string(wy + wh / 2));
  EXPECT_TRUE(inside());
}

}  // namespace
}  // namespace vyo_explorer
