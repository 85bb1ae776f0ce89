/*
 * Draws the task rows in a headless interface and checks what the widgets recorded about
 * themselves. A body is drawn in a frame while a recording scope fills the registry; the test then
 * looks up labels, positions and states there. The Cancel case draws a first frame to learn where
 * the button is, and sends the pointer to that place in later frames.
 */
#include "vyo_explorer/progress/task_rows.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "vyo_explorer/widgets/headless_gui.hpp"

namespace vyo_explorer::progress::task_rows {
namespace {

namespace ui = vyo_explorer::widgets;

// Hover and click need a point inside the widget, and the centre stays clear of its edges.
ImVec2 middle_of(const ui::Record& r) {
  return ImVec2(r.rect.x + r.rect.width / 2, r.rect.y + r.rect.height / 2);
}

TEST(TaskRows, CancelExplainsWhyItIsDisabled) {
  struct Case {
    std::optional<std::string> refusal;
    const char* hover;
  };
  for (const Case& c : {Case{std::nullopt, "Ask the operation to stop."},
                        Case{cancel_refusal("Open a.zuvo"),
                             "Open a.zuvo cannot be cancelled: it never asks whether it should stop."}}) {
    vyo_explorer::widgets::HeadlessGui gui;
    ui::Registry registry;
    int activated = 0;
    // Run again for each frame, as ImGui widgets exist just while they are being drawn;
    // `activated` adds up over all of them.
    const auto body = [&] {
      ui::RecordingScope recording(registry);
      const auto refusal = c.refusal ? std::optional<std::string_view>(*c.refusal) : std::nullopt;
      if (cancel_button(refusal)) ++activated;
    };
    gui.frame(body);
    const ui::Record* cancel = registry.find("Cancel");
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->role, ui::Role::Button);
    EXPECT_EQ(cancel->enabled, !c.refusal.has_value());
    EXPECT_EQ(cancel->hover, c.hover);
    gui.hover(middle_of(*cancel), body);
    EXPECT_TRUE(registry.find("Cancel")->hovered);
    // ImGui's internal name for its first tooltip window. A window can outlive its use, so
    // `Active` is checked as well.
    const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    EXPECT_TRUE(tooltip != nullptr && tooltip->Active);
    gui.click(middle_of(*cancel), body);
    // The disabled button gets the same click and must not report it.
    EXPECT_EQ(activated, c.refusal ? 0 : 1);
  }
}

TEST(TaskRows, OpenStagesCarryTheMarker) {
  Collector collector(false);
  collector.sink()(orvane_progress::PhaseStart{"bundle adjust", 0});
  collector.sink()(orvane_progress::PhaseStart{"setup", 1});
  // Ends "setup" before "round" starts, so the snapshot holds one finished stage between two open
  // ones.
  collector.sink()(orvane_progress::PhaseEnd{std::chrono::milliseconds(2), "setup", std::nullopt, 1});
  collector.sink()(orvane_progress::PhaseStart{"round", 1});
  const Live live = collector.live();
  vyo_explorer::widgets::HeadlessGui gui;
  ui::Registry registry;
  std::vector<std::pair<std::string, bool>> drawn;
  gui.frame([&] {
    ui::RecordingScope recording(registry);
    // The row height matches one line of text, and all three rows are expected to be drawn.
    stage_rows(live, ImGui::GetTextLineHeight(), [&](const Detail& d, bool open) {
      const std::string& name = std::get<Phase>(d).name;
      drawn.emplace_back(name, open);
      stage_row(name, open, ImVec4(1, 1, 1, 1), ImVec4(0.5f, 0.5f, 0.5f, 1));
    });
  });
  EXPECT_EQ(drawn, (std::vector<std::pair<std::string, bool>>{
                       {"bundle adjust", true}, {"setup", false}, {"round", true}}));
  std::vector<std::string> labels;
  for (const auto& r : registry.records()) labels.push_back(r.label);
  // Two open stages give two markers, and "setup" has none: 3 names + 2 markers = 5 labels.
  EXPECT_EQ(labels, (std::vector<std::string>{"bundle adjust", "▶", "setup", "round", "▶"}));
  // The marker follows its stage on the same row.
  const auto& records = registry.records();
  // Records 0 and 1 are "bundle adjust" and its marker: equal y means the same line, a larger x
  // means to the right.
  EXPECT_EQ(records[1].rect.y, records[0].rect.y);
  EXPECT_GT(records[1].rect.x, records[0].rect.x);
}

TEST(TaskRows, IdleLabel) {
  vyo_explorer::widgets::HeadlessGui gui;
  ui::Registry registry;
  gui.frame([&] {
    ui::RecordingScope recording(registry);
    idle_label("No background task has run yet.", {.weak = true});
  });
  ASSERT_EQ(registry.records().size(), 1u);
  EXPECT_EQ(registry.records()[0].role, ui::Role::Label);
  EXPECT_EQ(registry.records()[0].label, "No background task has run yet.");
}

}  // namespace
}  // namespace vyo_explorer::progress::task_rows
