/*
 * Drives the viewport's display controls headlessly: simulated clicks and drags pass through Dear
 * ImGui frames, and the tests then read back widget records, viewer and app state, and action-log
 * rows. HudFixture owns the GUI and the panel and settles the layout before a test starts. What a
 * click changes shows up in the records of a later frame, so the folding test runs a further frame
 * before it looks controls up again. Reading the rows also empties them, so a comparison covers
 * just what happened since the previous read.
 */
#include "vyo_explorer/viewer_3d/hud.hpp"

#include <gtest/gtest.h>

#include <numbers>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/viewer_3d/panel_test_support.hpp"

namespace vyo_explorer::viewer_3d {
namespace {

using test_support::Panel;
using Rows = std::vector<std::string>;

struct HudFixture {
  // Declared before the panel, so it is constructed first and destroyed last; the panel's frames
  // need a live ImGui context.
  vyo_explorer::widgets::HeadlessGui gui{ImVec2(1000, 700)};
  Panel panel;
  HudFixture() {
    panel.viewer.fitted = true;
    panel.frame();
    panel.frame();  // the open panel takes its height from the first frame
    // Drains what the set-up frames may have logged, so that a test sees its own rows alone.
    panel.rows();
  }
  // A failed ASSERT returns from this helper, not from the calling test, which carries on with its
  // next line.
  void click(std::string_view label) {
    const vyo_explorer::widgets::Record* r = panel.find(label);
    ASSERT_NE(r, nullptr) << label;
    panel.click(panel.centre_of(*r));
  }
};

TEST(ViewportHud, OpenInALargeViewportInTheTopRightCorner) {
  HudFixture f;
  Panel& p = f.panel;
  ASSERT_TRUE(p.viewer.hud_rect.has_value());
  // The default body ends at x = 800, so the panel keeps an 8-point margin to the right edge as
  // well as to the top.
  EXPECT_FLOAT_EQ(p.viewer.hud_rect->max.x, 792.0f);
  EXPECT_FLOAT_EQ(p.viewer.hud_rect->min.y, 8.0f);
  EXPECT_GT(p.viewer.hud_rect->max.x - p.viewer.hud_rect->min.x, hud::kContentWidth);
  // Title, collapse button, and the sections in order; Patches only with patch bitmaps.
  std::vector<std::string> sections;
  for (const auto& r : p.registry.records())
    if (r.role == vyo_explorer::widgets::Role::Section) sections.push_back(r.name);
  EXPECT_EQ(sections, (std::vector<std::string>{"Layers##viewport_hud_sectionlayers", "Size##viewport_hud_sectionsize",
                                                "Camera##viewport_hud_sectioncamera",
                                                "Advanced##viewport_hud_sectionadvanced",
                                                "Debug##viewport_hud_sectiondebug"}));
  ASSERT_NE(p.find("Display"), nullptr);
  const auto* collapse = p.find("🗙");
  ASSERT_NE(collapse, nullptr);
  EXPECT_EQ(collapse->hover, "Collapse display controls");
  EXPECT_EQ(p.find("⚙"), nullptr);
  // Every control lies inside the area it reports.
  for (const auto& r : p.registry.records()) {
    // The host window's own records share the registry and may lie elsewhere, so they are skipped.
    if (r.window.find("viewport_hud") == std::string::npos) continue;
    EXPECT_GE(r.rect.x, p.viewer.hud_rect->min.x) << r.name;
    EXPECT_LE(r.rect.x + r.rect.width, p.viewer.hud_rect->max.x + 0.5f) << r.name;
    EXPECT_LE(r.rect.y + r.rect.height, p.viewer.hud_rect->max.y + 0.5f) << r.name;
  }
  // The sliders are 78 points wide.
  int sliders = 0;
  for (const auto& r : p.registry.records()) {
    if (r.role != vyo_explorer::widgets::Role::Slider) continue;
    ++sliders;
    // The item spans the slider and its text to the right.
    const float text = ImGui::CalcTextSize(r.label.c_str()).x + ImGui::GetStyle().ItemInnerSpacing.x;
    EXPECT_FLOAT_EQ(r.rect.width - text, hud::kSliderWidth) << r.name;
  }
  EXPECT_EQ(sliders, 4);  // Size's three and the field of view
  // The Patches box is disabled with its reason, its value kept.
  const auto* patches = p.find("Patches");
  ASSERT_NE(patches, nullptr);
  EXPECT_FALSE(patches->enabled);
  EXPECT_EQ(patches->hover, "This reconstruction carries no patch bitmaps");
  EXPECT_EQ(patches->value, vyo_explorer::widgets::Value(true));
}

TEST(ViewportHud, ASmallViewportShowsTheGearUntilOpenedThere) {
  HudFixture f;
  Panel& p = f.panel;
  // Both sides must pass: 472 × 300 is the smallest big viewport, and losing one point on either
  // side makes it small.
  EXPECT_TRUE(hud::is_big(472, 300));
  EXPECT_FALSE(hud::is_big(471, 300));
  EXPECT_FALSE(hud::is_big(472, 299));
  // Tall enough but one point too narrow, so width alone causes the fold.
  p.body = ScreenRect{{0, 0}, {471, 600}};
  p.frame();
  const auto* gear = p.find("⚙");
  ASSERT_NE(gear, nullptr);
  EXPECT_EQ(gear->hover, "Display controls");
  EXPECT_EQ(p.find("Display"), nullptr);
  // The gear shows although the panel still counts as expanded: folding for lack of room leaves
  // the person's choice untouched, which lets the panel return when there is space.
  EXPECT_TRUE(p.viewer.hud_expanded);
  EXPECT_FLOAT_EQ(p.viewer.hud_rect->max.x, 463.0f);
  EXPECT_LT(p.viewer.hud_rect->max.x - p.viewer.hud_rect->min.x, 60.0f);

  f.click("⚙");
  p.frame();
  EXPECT_TRUE(p.viewer.hud_opened_small);
  EXPECT_NE(p.find("Display"), nullptr);  // stays open in the small viewport
  f.click("🗙");
  p.frame();
  EXPECT_FALSE(p.viewer.hud_expanded);
  EXPECT_FALSE(p.viewer.hud_opened_small);
  p.body = ScreenRect{{0, 0}, {800, 600}};
  p.frame();
  EXPECT_NE(p.find("⚙"), nullptr);  // widening keeps it closed
  EXPECT_EQ(p.find("Display"), nullptr);

  // Opened large, it folds away below the threshold and comes back.
  f.click("⚙");
  p.frame();
  EXPECT_NE(p.find("Display"), nullptr);
  // Opening at 800 × 600 does not count as opening in a small viewport, so the panel may fold
  // again below.
  EXPECT_FALSE(p.viewer.hud_opened_small);
  p.body = ScreenRect{{0, 0}, {800, 299}};
  p.frame();
  EXPECT_EQ(p.find("Display"), nullptr);
  p.body = ScreenRect{{0, 0}, {800, 600}};
  p.frame();
  EXPECT_NE(p.find("Display"), nullptr);

  // No room at all: nothing drawn, no area.
  p.body = ScreenRect{{0, 0}, {0, 600}};
  p.frame();
  EXPECT_FALSE(p.viewer.hud_rect.has_value());
}

TEST(ViewportHud, ResetButtonsWriteTheirRowOnEveryClick) {
  HudFixture f;
  Panel& p = f.panel;
  // The field of view already is 45° in a fresh fixture, so this click changes no value and must
  // still write its row.
  f.click("Reset FOV");
  EXPECT_DOUBLE_EQ(p.viewer.camera.fov_short_axis, std::numbers::pi / 4.0);
  EXPECT_EQ(p.rows(), (Rows{"display: Field of view 45.0°"}));
  p.app.point_size_log2 = 2.0f;
  // The second click finds the value already at 0, yet adds a second row. The clock is not held
  // here, unlike in the merging test.
  f.click("Reset point size");
  f.click("Reset point size");
  EXPECT_EQ(p.app.point_size_log2, 0.0f);
  EXPECT_EQ(p.rows(), (Rows{"display: Point size 0.0", "display: Point size 0.0"}));
  const auto& last = p.app.action_log.entries().back();
  ASSERT_TRUE(last.key.has_value());
  EXPECT_EQ(*last.key, "Point size");
}

TEST(ViewportHud, CheckBoxesAndSlidersRecordKeyedRowsThatMerge) {
  HudFixture f;
  Panel& p = f.panel;
  p.hold_clock = true;  // rows within a second fold
  const auto* grid = p.find("Grid");
  ASSERT_NE(grid, nullptr);
  const ImVec2 at = p.centre_of(*grid);
  // Off and on again under the held clock leaves one row, and it carries the last value.
  p.click(at);
  EXPECT_FALSE(p.app.layer_grid);
  p.click(at);
  EXPECT_TRUE(p.app.layer_grid);
  EXPECT_EQ(p.rows(), (Rows{"display: Grid on"}));

  // One continuous drag of the point-size slider leaves one row with the final value.
  p.frame();
  const vyo_explorer::widgets::Record* slider = nullptr;
  for (const auto& r : p.registry.records())
    if (r.role == vyo_explorer::widgets::Role::Slider && r.label == "Points") slider = &r;
  ASSERT_NE(slider, nullptr);
  // The recorded rectangle spans the slider and the text to its right, so the fractions below are
  // of that wider item and not of the value range. At 1.5 the pointer is well past the slider's
  // end, which is what forces the clamp.
  const float left = slider->rect.x, width = slider->rect.width, y = slider->rect.y + slider->rect.height / 2;
  p.pointer = ImVec2(left + width / 2, y);
  // ImGui takes a press from the change between up and down, so a frame with the button released
  // over the slider comes first.
  p.frame([](ImGuiIO& io) { io.MouseDown[0] = false; });
  p.frame([](ImGuiIO& io) { io.MouseDown[0] = true; });
  for (float t : {0.6f, 0.7f, 0.8f, 1.5f}) {
    p.pointer = ImVec2(left + width * t, y);
    p.frame([](ImGuiIO& io) { io.MouseDown[0] = true; });
  }
  p.frame([](ImGuiIO& io) { io.MouseDown[0] = false; });
  EXPECT_FLOAT_EQ(p.app.point_size_log2, 3.0f);  // clamped to the range
  EXPECT_EQ(p.rows(), (Rows{"display: Point size 3.0"}));
  // A value set by the program records nothing.
  p.app.point_size_log2 = 1.0f;
  p.frame();
  EXPECT_EQ(p.rows(), Rows{});
}

TEST(ViewportHud, FieldOfViewSliderWorksInDegrees) {
  HudFixture f;
  Panel& p = f.panel;
  p.frame();
  const vyo_explorer::widgets::Record* fov = p.find("FOV °");
  ASSERT_NE(fov, nullptr);
  // The camera stores radians, π/4 here, while the widget's value is in degrees.
  EXPECT_EQ(fov->value, vyo_explorer::widgets::Value(45.0));
  // Dragged to the right end: 120°, rounded to whole degrees.
  const float y = fov->rect.y + fov->rect.height / 2;
  // Two points inside the left edge, so the press lands on the slider; the later move goes 50
  // points past the item's right edge.
  p.pointer = ImVec2(fov->rect.x + 2, y);
  p.frame([](ImGuiIO& io) { io.MouseDown[0] = false; });
  p.frame([](ImGuiIO& io) { io.MouseDown[0] = true; });
  p.pointer = ImVec2(fov->rect.x + fov->rect.width + 50, y);
  p.frame([](ImGuiIO& io) { io.MouseDown[0] = true; });
  p.frame([](ImGuiIO& io) { io.MouseDown[0] = false; });
  EXPECT_NEAR(p.viewer.camera.fov_short_axis, 120.0 * std::numbers::pi / 180.0, 1e-6);
  const Rows rows = p.rows();
  ASSERT_FALSE(rows.empty());
  // The press and the move may each leave a row, so just the newest is compared.
  EXPECT_EQ(rows.back(), "display: Field of view 120.0°");
}

TEST(ViewportHud, DebugSectionPrintsTheCallersCounters) {
  HudFixture f;
  Panel& p = f.panel;
  // Keeps the panel's own frame from drawing the controls, since the test draws them itself below.
  p.hud = false;
  p.frame([&](ImGuiIO&) {});
  // Drawn by hand to pass counters; the Debug section opens on a click.
  auto draw = [&] {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = p.pointer;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
    // Records into the panel's registry, so p.find also works for the hand-drawn frames.
    vyo_explorer::widgets::RecordingScope recording(p.registry);
    p.viewer.show_hud(p.app, p.body, std::array<std::uint32_t, 4>{1, 22, 333, 4}, false);
    ImGui::End();
    ImGui::Render();
  };
  // Two frames, because the open panel takes its height from the first.
  draw();
  draw();
  const auto* debug = p.find("Debug");
  ASSERT_NE(debug, nullptr);
  p.pointer = p.centre_of(*debug);
  // Up, down, up over separate frames makes one click; the extra draw afterwards records the
  // section's body once it is open.
  ImGui::GetIO().MouseDown[0] = false;
  draw();
  ImGui::GetIO().MouseDown[0] = true;
  draw();
  ImGui::GetIO().MouseDown[0] = false;
  draw();
  draw();
  // The false passed as the last argument of show_hud gives this line.
  EXPECT_NE(p.find("Touchpad: FAIL"), nullptr);
  EXPECT_NE(p.find("H=1 C=22"), nullptr);
  EXPECT_NE(p.find("U=333 G=4"), nullptr);
}

}  // namespace
}  // namespace vyo_explorer::viewer_3d
