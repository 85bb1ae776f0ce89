// The viewer's dialogs in its real window under a private X server, driven by xdotool: the keys that
// answer them, and hover texts that would cover them.

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/app/app_window_test_support.hpp"

#include <GLFW/glfw3.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "orvane_core/bench/bench.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/app/modals.hpp"

extern char** environ;

namespace vyo_explorer {
namespace {

class DialogWindow : public app_window_test::WindowTest {
 protected:
  void open() {
    state_->append_node(scene::SceneNode::demo(orvane_core::reconstruction::demo(1000)));
    state_->selected_recon = state_->nodes.front().id;
    start_app();
  }

  static ImGuiWindow* dialog() { return ImGui::FindWindowByName(app::modals::LOAD_DEMO_TITLE); }

  // The hover texts drawn this frame that lie over the rectangle.
  static int tooltips_over(const ImRect& r) {
    int n = 0;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active && !w->Hidden && w->Rect().Overlaps(r)) ++n;
    }
    return n;
  }
};

TEST_F(DialogWindow, LoadDemoDataAnswersEscapeAndEnter) {
  open();
  struct Case {
    const char* key;
    std::size_t nodes_after;
  };
  for (const Case c : {Case{"Escape", 1}, Case{"Return", 2}, Case{"KP_Enter", 3}}) {
    SCOPED_TRACE(c.key);
    state_->demo_prompt_open = true;
    for (int i = 0; i < 3; ++i) frame();
    ASSERT_NE(dialog(), nullptr);
    ASSERT_TRUE(dialog()->Active);
    xdotool(std::string("key ") + c.key);
    EXPECT_FALSE(state_->demo_prompt_open) << "the dialog closed";
    EXPECT_EQ(state_->nodes.size(), c.nodes_after);
  }
  EXPECT_EQ(state_->action_log.entries().back().text, "Loaded demo data");
}

TEST_F(DialogWindow, AHoverTextOfThePanelsNeverCoversAnOpenDialog) {
  open();
  state_->demo_prompt_open = true;
  for (int i = 0; i < 3; ++i) frame();
  // Scene's "Close all" control, whose hover text appears below and right of the pointer.
  const vyo_explorer::widgets::Record* close_all = app_->widget_records.find("Close all");
  ASSERT_NE(close_all, nullptr);
  const ImVec2 over(close_all->rect.x + close_all->rect.width / 2, close_all->rect.y + close_all->rect.height / 2);
  // The dialog moved to just below and right of the control, where that hover text goes.
  ImGui::SetWindowPos(app::modals::LOAD_DEMO_TITLE, ImVec2(over.x + 10, over.y + 12));
  frame();
  int wx = 0, wy = 0;
  glfwGetWindowPos(app_->window(), &wx, &wy);
  xdotool("mousemove --sync " + std::to_string(wx + int(over.x)) + " " + std::to_string(wy + int(over.y)));
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_TRUE(app_->widget_records.find("Close all")->hovered) << "the control is under the pointer";
  const ImRect box = dialog()->Rect();
  (void)orvane_core::camera::codecs::write_png(app_window_test::shot_dir() / "tooltip_and_dialog.png", capture());
  EXPECT_EQ(tooltips_over(box), 0);

  // Away from the dialog, the same hover text shows.
  ImGui::SetWindowPos(app::modals::LOAD_DEMO_TITLE, ImVec2(over.x + 300, over.y + 300));
  for (int i = 0; i < 3; ++i) frame();
  int shown = 0;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    shown += (w->Flags & ImGuiWindowFlags_Tooltip) && w->Active && !w->Hidden ? 1 : 0;
  }
  EXPECT_EQ(shown, 1);
}

// The file keeps no bench item: closing a saved reconstruction that holds some asks first.
TEST_F(DialogWindow, ClosingASavedReconstructionWithBenchItemsWarnsFirst) {
  const scene::ReconId id = state_->append_node(scene::SceneNode::demo(orvane_core::reconstruction::demo(1000)));
  // A folder of its own: a save where no workspace is found marks the folder it writes into.
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("bench-close-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_FALSE(state_->write_node(id, dir / "bench_close.zuvo", true, std::nullopt));
  orvane_core::bench::EditableTrack track;
  track.stage = orvane_core::bench::TrackStage{};
  const auto [bench, label] = orvane_core::bench::Bench{}.put("A", track);
  state_->node(id)->history.replace_current_bench(std::make_shared<const orvane_core::bench::Bench>(bench));
  ASSERT_FALSE(state_->is_dirty(*state_->node(id)));
  start_app();

  app_->menu_requests.close_all = true;
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_EQ(state_->nodes.size(), 1u) << "nothing closed before the answer";
  const std::string warning = "The 1 bench item of " + state_->nodes[0].label + " is not kept in the file and will be lost.";
  EXPECT_NE(app_->widget_records.find(warning), nullptr) << warning;
  click_control("Don't Save");
  EXPECT_TRUE(state_->nodes.empty());
}

// File › "Open..." runs the desktop's chooser, zenity, which the setup installs: a path typed into it
// opens that file. The chooser holds the window thread while it is open, so a helper types into it.
TEST_F(DialogWindow, FileOpenOpensTheFileWhosePathIsTypedIntoTheChooser) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("chooser-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "garden.zuvo";
  {
    state::AppState other;
    const scene::ReconId id = other.append_node(scene::SceneNode::demo(orvane_core::reconstruction::demo(1000)));
    ASSERT_FALSE(other.write_node(id, file, true, std::nullopt));
  }
  start_app();
  ASSERT_TRUE(app_->file_dialogs != nullptr);

  // Waits for the chooser's window, types Ctrl+L, the path and Return into it; a chooser still open
  // after that is closed, so that the frame it holds ends either way.
  const std::string script =
      "w=$(timeout 60 xdotool search --sync --onlyvisible --class zenity | head -n 1); [ -n \"$w\" ] || exit 2; "
      "xdotool windowactivate --sync \"$w\" || true; sleep 0.5; "
      "xdotool key --delay 100 ctrl+l && xdotool type --delay 20 \"$0\" && sleep 0.3 && xdotool key Return; "
      "sleep 3; if xdotool search --onlyvisible --class zenity >/dev/null; then xdotool windowclose \"$w\"; exit 3; fi";
  std::vector<std::string> args{"sh", "-c", script, file.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t helper = 0;
  ASSERT_EQ(posix_spawnp(&helper, "sh", nullptr, nullptr, argv.data(), environ), 0);

  click_control("File");
  click_control("Open...");
  int status = 0;
  while (waitpid(helper, &status, WNOHANG) == 0) frame();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the helper typing into the chooser ended with " << status;
  frames_until([&] { return !state_->nodes.empty(); }, "the file to open");
  ASSERT_EQ(state_->nodes.size(), 1u);
  ASSERT_TRUE(state_->nodes[0].path);
  EXPECT_EQ(std::filesystem::weakly_canonical(*state_->nodes[0].path), std::filesystem::weakly_canonical(file));
  for (int i = 0; i < 3; ++i) frame();
  char* name = nullptr;
  ASSERT_NE(XFetchName(x_, glfwGetX11Window(app_->window()), &name), 0);
  const std::string title = name != nullptr ? name : "";
  if (name != nullptr) XFree(name);
  EXPECT_NE(title.find("garden"), std::string::npos) << title;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vyo_explorer
