/*
 * Runs the empty-state functions in a headless frame of known size and checks the labels and
 * rectangles that the recording scope collected. The registry outlives the frame, so the checks
 * run after drawing has ended. Expected centres are half the frame size, with a small tolerance.
 */
#include "vyo_explorer/dock/empty_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::dock::empty_state {
namespace {

namespace ui = vyo_explorer::widgets;

TEST(EmptyState, NoReconstructionIsCentredInThePanel) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(600, 400));
  ui::Registry registry;
  gui.frame([&] {
    ui::RecordingScope recording(registry);
    show_no_reconstruction();
  });
  ASSERT_EQ(registry.records().size(), 1u);
  const ui::Record& line = registry.records()[0];
  EXPECT_EQ(line.label, "No reconstruction loaded");
  EXPECT_NEAR(line.rect.x + line.rect.width / 2, 300, 1.5f);
  EXPECT_NEAR(line.rect.y + line.rect.height / 2, 200, 1.5f);
}

TEST(EmptyState, WelcomeColumnFromTheTop) {
  for (const bool with_notice : {false, true}) {
    vyo_explorer::widgets::HeadlessGui gui(ImVec2(600, 500));
    ui::Registry registry;
    float top = 0;
    gui.frame([&] {
      ui::RecordingScope recording(registry);
      // Read before the first item, since drawing moves the cursor.
      top = ImGui::GetCursorScreenPos().y;
      show_welcome(with_notice ? std::optional<std::string_view>("The GPU device was lost.") : std::nullopt);
    });
    std::vector<std::string> lines;
    for (const auto& r : registry.records()) lines.push_back(r.label);
    std::vector<std::string> expected = {"VyO Explorer", "No reconstruction loaded.",
                                         "Use File > Open to load a .zuvo file,",
                                         "or File > Load Demo Data to see sample data."};
    // The notice is drawn first and shifts the other lines by one: the title is record 0 without
    // it and record 1 with it.
    if (with_notice) expected.insert(expected.begin(), "The GPU device was lost.");
    ASSERT_EQ(lines, expected);
    const auto& recs = registry.records();
    EXPECT_NEAR(recs[0].rect.y - top, 100, 1.0f);
    for (const auto& r : recs) EXPECT_NEAR(r.rect.x + r.rect.width / 2, 300, 1.5f) << r.label;
    const std::size_t title = with_notice ? 1 : 0;
    if (with_notice) {
      // ImGui has already added the item spacing after the notice when space(20) moves the cursor,
      // so the gap is the sum of both.
      EXPECT_NEAR(recs[1].rect.y - (recs[0].rect.y + recs[0].rect.height), 20 + ImGui::GetStyle().ItemSpacing.y,
                  1.0f);
    }
    // The heading is drawn larger than the body lines.
    EXPECT_GT(recs[title].rect.height, recs[title + 1].rect.height);
    // Two text lines below the heading follow each other directly.
    EXPECT_NEAR(recs[title + 3].rect.y - recs[title + 2].rect.y, ImGui::GetTextLineHeightWithSpacing(), 1.0f);
  }
}

}  // namespace
}  // namespace vyo_explorer::dock::empty_state
