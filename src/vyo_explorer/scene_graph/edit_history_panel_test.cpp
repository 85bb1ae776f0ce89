/*
 * Draws the panel in headless frames and checks the widgets recorded from them. The first test
 * calls show() directly with nothing selected; the second goes through TabContext::ui, where a
 * click also moves the history, and takes a demo reconstruction through an edit, an undo and a
 * jump. Each version yields four cell records, so indices 0 to 3 are the first version and 4 to 7
 * the second.
 */
#include "vyo_explorer/scene_graph/edit_history_panel.hpp"

#include <gtest/gtest.h>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/dock_tabs/tab_context.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::edit_history_panel {
namespace {

// The cells of the version rows in drawing order, by their visible text.
std::vector<const vyo_explorer::widgets::Record*> cells(const vyo_explorer::widgets::Registry& registry) {
  // The pointers refer to records inside the registry, so the list is fetched again after a new
  // frame rather than kept.
  std::vector<const vyo_explorer::widgets::Record*> out;
  for (const auto& r : registry.records()) {
    if (r.name.ends_with("##cell")) out.push_back(&r);
  }
  return out;
}

TEST(EditHistory, NoSelectionShowsTheEmptyState) {
  state::AppState app;
  app.load_demo(30);
  // The node stays loaded; only the selection goes, which leads show() into its empty state.
  app.selected_recon.reset();
  vyo_explorer::widgets::HeadlessGui gui;
  vyo_explorer::widgets::Registry registry;
  std::optional<JumpRequest> jump;
  gui.frame([&] {
    vyo_explorer::widgets::RecordingScope scope(registry);
    jump = show(app);
  });
  EXPECT_NE(registry.find("No reconstruction loaded"), nullptr);
  EXPECT_EQ(jump, std::nullopt);
}

TEST(EditHistory, MarksTheShownAndSavedVersionsAndAClickJumps) {
  state::AppState app;
  app.load_demo(30);
  const scene::ReconId id = app.nodes[0].id;
  viewer_3d::Viewer3D viewport;
  dock::Panels panels;
  vyo_explorer::widgets::HeadlessGui gui;
  vyo_explorer::widgets::Registry registry;
  const auto draw = [&] {
    vyo_explorer::widgets::RecordingScope scope(registry);
    dock::TabContext ctx{app,          viewport, panels,       nullptr, std::nullopt, std::nullopt, {},
                         {},           std::nullopt, false, std::nullopt, false, std::nullopt, false,
                         orvane_progress::Progress::none(), nullptr, nullptr};
    ctx.ui(dock::Tab::EditHistory, dock::Rect{{0.0f, 0.0f}, {1280.0f, 800.0f}});
  };
  gui.frame(draw);
  const std::string first = app.nodes[0].history.versions[0].serial.text();
  EXPECT_NE(registry.find("1 version"), nullptr);
  EXPECT_NE(registry.find("demo has not been edited; its one version is the file as it was opened."), nullptr);
  auto row = cells(registry);
  ASSERT_EQ(row.size(), 4u);
  EXPECT_EQ(row[0]->label, "\u25b6\u25cf");
  EXPECT_EQ(row[1]->label, first);
  // The shown version is drawn as selected, yet disabled: there is nowhere to jump to.
  EXPECT_FALSE(row[0]->enabled);
  EXPECT_EQ(std::get<bool>(row[0]->value), true);
  EXPECT_TRUE(row[0]->hover.starts_with(first + " at ")) << row[0]->hover;
  EXPECT_TRUE(row[0]->hover.ends_with(". This is what the node shows.")) << row[0]->hover;

  // An edit, then an undo: the opened file keeps ● and takes ▶ again; the newer row asks for a jump.
  ASSERT_EQ(app.delete_point(id, 0), std::nullopt);
  // Undo moves the cursor back but keeps the newer version in the history, so two rows remain and
  // the second can be clicked.
  ASSERT_EQ(app.undo(id), std::nullopt);
  gui.frame(draw);
  EXPECT_NE(registry.find("2 versions"), nullptr);
  row = cells(registry);
  ASSERT_EQ(row.size(), 8u);
  EXPECT_EQ(row[0]->label, "\u25b6\u25cf");
  EXPECT_EQ(row[4]->label, "  ");
  EXPECT_TRUE(row[4]->enabled);
  EXPECT_TRUE(row[4]->hover.ends_with(". Click to go here.")) << row[4]->hover;
  const std::string newer = app.nodes[0].history.versions[1].serial.text();
  EXPECT_EQ(row[5]->label, newer);
  // Aims at the description cell of the second row, four points in from its left edge and at half
  // its height, so the click is shown to work away from the marker.
  const ImVec2 at(row[6]->rect.x + 4, row[6]->rect.y + row[6]->rect.height / 2);
  gui.click(at, draw);
  EXPECT_EQ(app.nodes[0].history.cursor, 1u);
  // A further frame records the rows as they stand after the jump: ● stays with the first version
  // while ▶ has moved to the second.
  gui.frame(draw);
  row = cells(registry);
  EXPECT_EQ(row[0]->label, " \u25cf");
  EXPECT_EQ(row[4]->label, "\u25b6 ");
}

}  // namespace
}  // namespace vyo_explorer::edit_history_panel
