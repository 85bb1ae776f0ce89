#include "vyo_explorer/action_log/visible_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vyo_explorer/widgets/headless_gui.hpp"

namespace vyo_explorer::action_log {
namespace {

TEST(VisibleRows, RangeMeetsTheBand) {
  struct Case {
    std::size_t count;
    float row, origin, top, height;
    RowRange expected;
  };
  const std::vector<Case> cases = {
      {100, 10, 0, 0, 95, {0, 10}},      // a row cut by the bottom edge is drawn
      {100, 10, 0, 5, 90, {0, 10}},      // the top row half scrolled away is drawn too
      {100, 10, 0, 10, 90, {1, 10}},     // a row ending at the top edge is not
      {100, 10, 4, 0, 50, {0, 5}},       // rows start below the area's padding
      {100, 10, 0, 990, 100, {99, 100}},
      {100, 10, 0, 2000, 100, {100, 100}},
      {0, 10, 0, 0, 100, {0, 0}},
      {100, 0, 0, 0, 100, {0, 0}},
      {100, 10, 0, 0, 0, {0, 0}},
      {3, 14, 8, 0, 1000, {0, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows_in_view(c.count, c.row, c.origin, c.top, c.height), c.expected)
        << c.count << " " << c.top << " " << c.height;
  }
}

TEST(VisibleRows, TheAreaTakesTheWholeListsHeight) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(400, 300));
  std::vector<std::size_t> drawn;
  float max_scroll = 0;
  for (int frame = 0; frame < 3; ++frame) {
    gui.frame([&] {
      drawn.clear();
      if (ImGui::BeginChild("list")) {
        show_visible_rows(1000, 20, [&](std::size_t r) {
          drawn.push_back(r);
          ImGui::Dummy(ImVec2(10, 20));
        });
        max_scroll = ImGui::GetScrollMaxY();
        if (frame == 1) ImGui::SetScrollY(500);
      }
      ImGui::EndChild();
    });
  }
  const float view = 300 - 2 * ImGui::GetStyle().WindowPadding.y;
  EXPECT_NEAR(max_scroll, 1000 * 20 - view, 20);
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.front(), 25u);
  EXPECT_LE(drawn.size(), 17u);
  for (std::size_t i = 1; i < drawn.size(); ++i) EXPECT_EQ(drawn[i], drawn[i - 1] + 1);
}

}  // namespace
}  // namespace vyo_explorer::action_log
