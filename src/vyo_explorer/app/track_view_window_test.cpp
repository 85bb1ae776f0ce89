// Track View with a point of an embedded-patches file on the bench, in the viewer's real window under a
// private X server with openbox, at the stock size and at 900 x 600: the table shows its headings and at
// least three whole rows, and every control above it can be reached by a person with the mouse (the wheel
// where the upper part is taller than its room) and by an agent's hover and click through the endpoint's
// request queue.

#include "orvane_archive_io/json_reader.hpp"
#include "orvane_archive_io/workspace.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/dock/tab.hpp"
#include "vyo_explorer/layout/layout.hpp"
#include "vyo_explorer/layout/layout_application.hpp"
#include "vyo_explorer/mcp/request.hpp"
#include "vyo_explorer/mcp/server/queue.hpp"
#include "vyo_explorer/mcp/tools/parse.hpp"
#include "vyo_explorer/track_view/body.hpp"
#include "vyo_explorer/track_view/row.hpp"
#include "vyo_explorer/app/app_window_test_support.hpp"
#include "vyo_explorer/app/photographed_scene_test_support.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vyo_explorer {
namespace {

namespace fs = std::filesystem;
using app_window_test::shot_dir;

class TrackViewWindow : public app_window_test::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    dir_ = app_window_test::fresh_workspace("track_view_window_");
    auto scene = photographed_scene::keypoint_scene(150);
    ASSERT_TRUE(photographed_scene::write_photographs(scene, dir_));
    // Plain grey patch bitmaps, so that the file carries all three patch columns of an embedded-patches file.
    const std::size_t n = scene.point_set.points.size(), side = 8;
    scene.point_set.patch_bitmaps_y_x_rgba = std::make_shared<const orvane_core::reconstruction::NdArray<std::uint8_t>>(
        std::vector<std::size_t>{n, side, side, 4}, std::vector<std::uint8_t>(n * side * side * 4, 160));
    ASSERT_TRUE(photographed_scene::write(std::move(scene), dir_ / "scene.zuvo", "scene"));
    start_serving_app_on(dir_ / "scene.zuvo");
    if (HasFatalFailure()) return;
    const scene::ReconId id = state_->nodes.front().id;
    state_->selected_recon = id;
    ASSERT_TRUE(state_->put_point_on_bench(id, 12, std::nullopt).has_value());
    state_->select_point(id, 12);
  }

  void TearDown() override {
    WindowTest::TearDown();
    fs::remove_all(dir_);
  }

  // One tool call through the window's request queue, answered by the frames it takes; a refusal
  // comes back as its sentence.
  std::expected<mcp::Json, std::string> call(std::string_view tool, const std::string& arguments) {
    auto args = orvane_archive_io::parse_json_value(arguments);
    EXPECT_TRUE(args.has_value()) << arguments;
    auto command = mcp::tools::parse(tool, &*args);
    if (!command) return std::unexpected(command.error().sentence());
    auto result = answer(std::move(*command), tool);
    if (!result) return std::unexpected("no answer");
    if (!*result) return std::unexpected(result->error().sentence());
    const auto* out = std::get_if<mcp::ToolOutput::JsonOutput>(&(*result)->value);
    if (out == nullptr) return std::unexpected("no JSON answer");
    return out->json;
  }

  void resize(int w, int h) {
    glfwSetWindowSize(app_->window(), w, h);
    frames_until([&] {
      int fw = 0, fh = 0;
      glfwGetFramebufferSize(app_->window(), &fw, &fh);
      return fw == w && fh == h;
    }, "the window resized");
    for (int i = 0; i < 4; ++i) frame();
  }

  // The stock panel grid with Track View in front of its leaf.
  void stock_layout() {
    ASSERT_TRUE(dock::apply_layout(state_->dock, layout::Layout::default_layout()).has_value());
    const auto place = state_->dock.find_tab(dock::Tab::TrackView);
    ASSERT_TRUE(place);
    state_->dock.surfaces[place->surface].tree.nodes[place->node].active = place->position;
    for (int i = 0; i < 6; ++i) frame();
  }

  // The panel's body region, or the region of it named `child` (a child's name follows its parent's
  // after a "/"), as begun this pass.
  static ImGuiWindow* body_window(std::string_view child = {}) {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      const std::string_view name = w->Name;
      const auto at = name.find("track_view##body");
      if (!w->Active || at == std::string_view::npos) continue;
      const std::string_view rest = name.substr(at);
      const auto slash = rest.find('/');
      if (child.empty() ? slash == std::string_view::npos
                        : slash != std::string_view::npos && rest.substr(slash + 1).starts_with(child)) {
        return w;
      }
    }
    return nullptr;
  }

  // The control of Track View's body with this label or name, as the last pass drew it.
  const widgets::Record* record_of(std::string_view control) {
    for (const widgets::Record& r : app_->widget_records.records()) {
      if (r.window.find("track_view##body") != std::string::npos &&
          (r.name == control || r.label == control || r.name.ends_with("###" + std::string(control)))) {
        return &r;
      }
    }
    return nullptr;
  }

  // Whether the control's rectangle lies wholly where its window shows it, and inside the panel's body.
  bool in_sight(const widgets::Record& r) {
    ImGuiWindow* body = body_window();
    if (body == nullptr || !r.shown) return false;
    const ImRect& clip = body->InnerClipRect;
    const auto within = [&](float x0, float y0, float x1, float y1) {
      return r.rect.x >= x0 - 0.5f && r.rect.y >= y0 - 0.5f && r.rect.x + r.rect.width <= x1 + 0.5f &&
             r.rect.y + r.rect.height <= y1 + 0.5f;
    };
    return within(r.shown->x, r.shown->y, r.shown->x + r.shown->width, r.shown->y + r.shown->height) &&
           within(clip.Min.x, clip.Min.y, clip.Max.x, clip.Max.y);
  }

  // The pointer to a point of the client area, then `then` there. A move to where the pointer already is
  // is left out: xdotool's --sync would wait for a motion that never comes.
  void pointer_to(float x, float y, std::string_view then = {}) {
    int wx = 0, wy = 0;
    glfwGetWindowPos(app_->window(), &wx, &wy);
    const std::array<int, 2> at{wx + int(x), wy + int(y)};
    std::string args = at == pointer_ ? std::string() : fmt::format("mousemove --sync {} {} ", at[0], at[1]);
    pointer_ = at;
    args += then;
    if (!args.empty()) xdotool(args);
  }
  std::array<int, 2> pointer_{-1, -1};

  fs::path dir_;
};

// The toolbar's controls and the geometry-search box of a track-stage track on the bench.
constexpr std::string_view kControls[] = {
    "Fit",       "Fit Normal", "Finite Diff Normal", "Grid Plane Normal", "##split_pieces", "##split_overlap",
    "Stage: track \u23f5 cluster", "Split off 0 rows", "Duplicate", "Commit", "Discard", "Lock", "Rename",
    "##geometry_search_min_relative_zncc"};

TEST_F(TrackViewWindow, ShowsThreeWholeRowsAndEveryControlIsReached) {
  struct Size {
    int w, h;
  };
  app_window_test::FaultTable table;
  for (const Size size : {Size{1280, 720}, Size{900, 600}}) {
    resize(size.w, size.h);
    stock_layout();
    std::vector<std::string> found;
    const auto fault = [&](std::string text) { found.push_back(std::move(text)); };

    // The table: its headings in sight and three whole rows in the rows' view.
    if (ImGuiWindow* rows = body_window("track_view_rows"); rows == nullptr) {
      fault("no rows drawn");
    } else {
      const float shown = rows->InnerClipRect.GetHeight();
      if (shown + 0.5f < 3 * track_view::body::kRowHeight) {
        fault(fmt::format("the rows show {:.0f} px, under three rows of {:.0f}", shown, track_view::body::kRowHeight));
      }
      const widgets::Record* heading = record_of("Sort by image");
      if (heading == nullptr || !in_sight(*heading) || heading->rect.y + heading->rect.height > rows->Pos.y + 0.5f) {
        fault("the headings are not in sight above the rows");
      }
    }

    // An agent: each control hovered through the endpoint lands on that control, scrolled to where it is
    // out of view; Lock clicked twice through it flips the switch and back.
    for (const std::string_view control : kControls) {
      const widgets::Record* r = record_of(control);
      if (r == nullptr) {
        fault(fmt::format("\"{}\" is not drawn", control));
        continue;
      }
      const std::string widget = fmt::format("{:016x}", std::uint64_t{r->id});
      const auto hovered = call("hover", fmt::format(R"({{"widget": "{}"}})", widget));
      const mcp::Json* hit = hovered ? hovered->find("hit") : nullptr;
      const mcp::Json* hit_widget = hit != nullptr && hit->is_object() ? hit->find("widget") : nullptr;
      if (!hovered) {
        fault(fmt::format("the agent's hover on \"{}\" was refused: {}", control, hovered.error()));
      } else if (hit_widget == nullptr || !hit_widget->is_string() || hit_widget->as_string() != widget) {
        fault(fmt::format("the agent's hover on \"{}\" landed elsewhere", control));
      }
    }
    auto& body = app_->panels.track_body.body;
    for (int k = 0; k < 2; ++k) {
      // Another control first, so that Lock is out of view again where the upper part scrolls.
      const widgets::Record* fit = record_of("Fit");
      if (fit == nullptr) {
        fault("\"Fit\" is not drawn before the agent's click on \"Lock\"");
        break;
      }
      (void)call("hover", fmt::format(R"({{"widget": "{:016x}"}})", std::uint64_t{fit->id}));
      const bool before = body.lock;
      const widgets::Record* lock = record_of("Lock");
      if (lock == nullptr) {
        fault("\"Lock\" is not drawn for the agent's click");
        break;
      }
      const auto clicked = call("click", fmt::format(R"({{"widget": "{:016x}"}})", std::uint64_t{lock->id}));
      frame();
      if (!clicked) fault(fmt::format("the agent's click on \"Lock\" was refused: {}", clicked.error()));
      else if (body.lock == before) fault("the agent's click on \"Lock\" left the switch as it was");
    }

    // A person: each control brought into sight with the wheel over the part above the table, then the
    // pointer on its middle hovers it.
    const auto wheel_into_sight = [&](std::string_view control) {
      const auto wheel_point = [&]() -> std::optional<ImVec2> {
        ImGuiWindow* b = body_window();
        const widgets::Record* heading = record_of("Sort by image");
        if (b == nullptr || heading == nullptr) return std::nullopt;
        return ImVec2((b->InnerClipRect.Min.x + b->InnerClipRect.Max.x) / 2, (b->InnerClipRect.Min.y + heading->rect.y) / 2);
      };
      // Down while the control moves, then up.
      for (int k = 0, button = 5; k < 24; ++k) {
        const widgets::Record* r = record_of(control);
        const auto at = wheel_point();
        if (r == nullptr || in_sight(*r) || !at) break;
        const float y = r->rect.y;
        pointer_to(at->x, at->y, fmt::format("click {}", button));
        r = record_of(control);
        if (r != nullptr && r->rect.y == y) {
          if (button == 4) break;
          button = 4;
        }
      }
      const widgets::Record* r = record_of(control);
      return r != nullptr && in_sight(*r) ? r : nullptr;
    };
    for (const std::string_view control : kControls) {
      const widgets::Record* r = wheel_into_sight(control);
      if (r == nullptr) {
        fault(fmt::format("\"{}\" cannot be brought into sight", control));
        continue;
      }
      pointer_to(r->rect.x + r->rect.width / 2, r->rect.y + r->rect.height / 2);
      frame();
      r = record_of(control);
      if (r == nullptr || !r->hovered) fault(fmt::format("the pointer on \"{}\" does not hover it", control));
    }
    {
      // Lock clicked with the mouse flips it and back.
      for (int k = 0; k < 2; ++k) {
        auto& lock_on = app_->panels.track_body.body.lock;
        const bool before = lock_on;
        // The controls reached after it may have scrolled it away again.
        const widgets::Record* r = wheel_into_sight("Lock");
        if (r == nullptr) {
          fault("\"Lock\" cannot be brought into sight for the mouse's click");
          break;
        }
        pointer_to(r->rect.x + r->rect.width / 2, r->rect.y + r->rect.height / 2, "click 1");
        frame();
        if (lock_on == before) fault("a click on \"Lock\" left the switch as it was");
      }
    }

    (void)orvane_core::camera::codecs::write_png(shot_dir() / fmt::format("track_view_bench_{}x{}.png", size.w, size.h),
                                                 capture());
    table.row(fmt::format("{:>4}x{:<4}", size.w, size.h), found);
  }
  table.expect_none();
}

}  // namespace
}  // namespace vyo_explorer
