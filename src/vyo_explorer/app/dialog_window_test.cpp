// The viewer's dialogs in its real window under a private X server, driven by xdotool: the keys that
// answer them, and hover texts that would cover them.

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/app/app_window_test_support.hpp"

#include <GLFW/glfw3.h>
#include "vyo_explorer/window/xlib.hpp"
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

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

  // The viewer's own loop for a while: frames only when the viewer asks for them, no input.
  void frames_on_demand_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      XSync(glfwGetX11Display(), xlib::no);
      app_->pump(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // A primary click on the middle of a control, sent as real input with no frame drawn for it.
  void click_unsettled(std::string_view label) {
    const vyo_explorer::widgets::Record* r = app_->widget_records.find(label);
    ASSERT_NE(r, nullptr) << label;
    int wx = 0, wy = 0;
    glfwGetWindowPos(app_->window(), &wx, &wy);
    const std::string at = std::to_string(wx + int(r->rect.x + r->rect.width / 2)) + " " +
                           std::to_string(wy + int(r->rect.y + r->rect.height / 2));
    ASSERT_EQ(std::system(("xdotool mousemove --sync " + at + " click 1").c_str()), 0);
  }

  // The share of the pixels inside the rectangle (window coordinates) where two captures agree.
  static double agreement(const orvane_core::camera::image::ImageU8& a, const orvane_core::camera::image::ImageU8& b,
                          const ImRect& r) {
    std::size_t same = 0, all = 0;
    for (int y = std::max(0, int(r.Min.y)); y < std::min(int(a.height()), int(r.Max.y)); ++y) {
      for (int x = std::max(0, int(r.Min.x)); x < std::min(int(a.width()), int(r.Max.x)); ++x) {
        bool near = true;
        const std::size_t at = (std::size_t(y) * a.width() + std::size_t(x)) * 3;
        for (std::size_t k = 0; k < 3; ++k) near = near && std::abs(int(a.bytes()[at + k]) - int(b.bytes()[at + k])) <= 8;
        same += near ? 1 : 0;
        ++all;
      }
    }
    return all == 0 ? 0.0 : double(same) / double(all);
  }
};

// A dialog opened for the first time in a session is on the screen within a second, with no more input:
// its window takes Dear ImGui more than one frame to measure and show. The screen in the dialog's area is
// compared with the dialog as later frames draw it.
TEST_F(DialogWindow, TheFirstOpeningOfADialogIsDrawnWithoutFurtherInput) {
  struct Case {
    const char* dialog;
    bool dirty;
  };
  for (const Case c : {Case{"Bundle Adjust", false}, Case{app::modals::UNSAVED_CHANGES_TITLE, true}}) {
    SCOPED_TRACE(c.dialog);
    state_ = std::make_unique<state::AppState>();
    auto recon = orvane_core::reconstruction::demo(1000);
    // Bundle Adjust needs a pixel per observation: each one at its image's centre will do.
    std::vector<float> xy;
    for (std::uint32_t p = 0; p < recon.point_count(); ++p) {
      for (const auto& o : recon.observations_for_point(p)) {
        const auto& cam = recon.image_table.cameras[recon.image_table.images[o.image_index].camera_index];
        xy.insert(xy.end(), {float(cam.width) / 2.0f, float(cam.height) / 2.0f});
      }
    }
    std::get<orvane_core::reconstruction::SiftFiles>(recon.point_set.observation_source).keypoints_xy =
        orvane_core::reconstruction::NdArray<float>({recon.observation_count(), 2}, xy);
    const scene::ReconId id = state_->append_node(scene::SceneNode::demo(std::move(recon)));
    state_->selected_recon = id;
    if (c.dirty) {
      ASSERT_EQ(state_->delete_point(id, 0), std::nullopt);
    }
    start_app();
    const std::string label = state_->nodes[0].label;
    if (c.dirty) {
      click_control("File");
    } else {
      // The node's row in the Scene panel (the viewport's body carries the label too).
      const vyo_explorer::widgets::Record* row = nullptr;
      for (const vyo_explorer::widgets::Record& r : app_->widget_records.records()) {
        if (r.label == label && r.window.find("scene") != std::string::npos) row = &r;
      }
      ASSERT_NE(row, nullptr) << label;
      click_at(row->rect.x + 20, row->rect.y + row->rect.height / 2);
      int wx = 0, wy = 0;
      glfwGetWindowPos(app_->window(), &wx, &wy);
      xdotool("mousemove --sync " + std::to_string(wx + int(row->rect.x + 20)) + " " +
              std::to_string(wy + int(row->rect.y + row->rect.height / 2)) + " click 3");
    }
    const auto before = capture();
    click_unsettled(c.dirty ? "Quit" : "Bundle Adjust...");
    frames_on_demand_for(std::chrono::milliseconds(1000));
    const auto shown = capture();
    const ImGuiWindow* dialog = ImGui::FindWindowByName(c.dialog);
    ASSERT_NE(dialog, nullptr) << "the dialog opened";
    const ImRect box = dialog->Rect();
    for (int i = 0; i < 4; ++i) frame();
    const auto settled = capture();
    ASSERT_EQ(ImGui::FindWindowByName(c.dialog)->Rect().Min.x, box.Min.x) << "the dialog stayed where it was";
    (void)orvane_core::camera::codecs::write_png(
        app_window_test::shot_dir() / (std::string("first_opening_") + (c.dirty ? "unsaved" : "bundle") + ".png"),
        shown);
    EXPECT_LT(agreement(before, settled, box), 0.7) << "the dialog covers what was there";
    EXPECT_GT(agreement(shown, settled, box), 0.95) << "the dialog drawn within a second";
    app_.reset();
  }
}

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
  std::filesystem::remove_all(dir);
}

// While a file opens and nothing is shown yet, the 3D Viewer names the file it opens, never that there is
// none; once it has opened, the view shows it. The file is large, so that its reading outlasts a frame.
TEST_F(DialogWindow, TheViewNamesTheFileBeingOpenedWhileItOpens) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("opening-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "large.zuvo";
  {
    state::AppState other;
    // The demo's points repeated: relaxing a million points on a sphere would take minutes.
    auto r = orvane_core::reconstruction::demo(10000);
    auto& ps = r.point_set;
    auto& sift = std::get<orvane_core::reconstruction::SiftFiles>(ps.observation_source);
    const std::size_t n0 = ps.points.size(), m0 = ps.observations.size();
    for (std::uint32_t copy = 1; copy < 150; ++copy) {
      for (std::size_t k = 0; k < n0; ++k) {
        ps.points.push_back(ps.points[k]);
        ps.observation_counts.push_back(ps.observation_counts[k]);
      }
      for (std::size_t j = 0; j < m0; ++j) {
        auto o = ps.observations[j];
        o.point_index += copy * std::uint32_t(n0);
        ps.observations.push_back(o);
        sift.feature_indexes.push_back(sift.feature_indexes[j]);
      }
    }
    r.metadata.point_count = std::uint32_t(ps.points.size());
    const scene::ReconId id = other.append_node(scene::SceneNode::demo(std::move(r)));
    ASSERT_FALSE(other.write_node(id, file, true, std::nullopt));
  }
  start_app();
  ASSERT_NE(app_->widget_records.find("No reconstruction loaded."), nullptr) << "the welcome before the open";
  state_->open_files({file});
  ASSERT_TRUE(state_->background_task.has_value());
  frame();
  ASSERT_TRUE(state_->nodes.empty()) << "the file opened within a frame; it should be larger";
  EXPECT_NE(app_->widget_records.find("Opening " + file.string() + "..."), nullptr);
  EXPECT_EQ(app_->widget_records.find("No reconstruction loaded."), nullptr);
  (void)orvane_core::camera::codecs::write_png(app_window_test::shot_dir() / "opening_large_file.png", capture());
  frames_until([&] { return !state_->nodes.empty() && !state_->background_task; }, "the file to open");
  frame();
  EXPECT_EQ(app_->widget_records.find("Opening " + file.string() + "..."), nullptr);
  EXPECT_EQ(app_->widget_records.find("No reconstruction loaded."), nullptr);
  std::filesystem::remove_all(dir);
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

  // Waits for the chooser's window, types Ctrl+L, the path and Return into it, and waits for it to close;
  // a chooser not yet taking keys on a loaded machine is typed into again, up to five times. One still
  // open after that is closed, so that the frame it holds ends either way.
  const std::string script =
      "w=$(timeout 60 xdotool search --sync --onlyvisible --class zenity | head -n 1); [ -n \"$w\" ] || exit 2; "
      "for try in 1 2 3 4 5; do "
      "xdotool windowactivate --sync \"$w\" || true; "
      "xdotool key --delay 100 ctrl+l && xdotool type --delay 20 \"$0\" && xdotool key Return; "
      "for k in $(seq 50); do xdotool search --onlyvisible --class zenity >/dev/null || exit 0; sleep 0.2; done; "
      "done; xdotool windowclose \"$w\"; exit 3";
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
