/*
 * Draws tab bodies in headless ImGui frames over an AppState filled with demo reconstructions,
 * then checks the state, the viewport and the new log rows. A TabContext is built anew for a
 * frame, while the app, viewport and panels live through the whole test, so whatever must survive
 * a frame is looked for in those. Scene requests are handed to the panel as a scripted response,
 * and the Image Detail toolbar is operated by a simulated click.
 */
#include "vyo_explorer/dock/tab_context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vyo_explorer/app/headless_gui.hpp"
#include "vyo_explorer/app/widgets.hpp"
#include "vyo_explorer/dock/placement.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/job_test_support.hpp"

namespace vyo_explorer::dock {
namespace {

// The comparison is strict, so a test takes last_revision() just before acting and gets only the
// rows written after it. Rows from loading the demos do not count.
std::vector<std::string> rows_since(const state::AppState& app, std::uint64_t revision) {
  std::vector<std::string> out;
  const auto& entries = app.action_log.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].revision > revision) out.push_back(entries[i].text);
  }
  return out;
}

// The values are matched to TabContext's fields by position, so a field added or moved there has
// to be followed here.
TabContext context(state::AppState& app, viewer_3d::Viewer3D& viewport, Panels& panels) {
  return TabContext{app,   viewport,     panels, nullptr,      std::nullopt, std::nullopt, {},
                    {},    std::nullopt, false,  std::nullopt, false,        std::nullopt, false};
}

TEST(StatusLine, SkipsSuccessfulQueriesAndMarksAgentRows) {
  action_log::ActionLog log;
  EXPECT_EQ(status_line(log), std::nullopt);
  log.record(action_log::Kind::View, "Framed demo");
  log.record(action_log::Kind::query("get_scene"), "Answered get_scene");
  // The query row is newer but succeeded, so the search goes past it to the view row.
  EXPECT_EQ(status_line(log), std::optional<std::string>("Framed demo"));
  log.fail(action_log::Kind::query("get_scene"), "get_scene failed");
  // The same kind of query is shown once it has failed.
  EXPECT_EQ(status_line(log), std::optional<std::string>("get_scene failed"));
  log.record_as(action_log::Actor::Mcp, action_log::Kind::Edit, "Deleted point 3");
  // The prefix is added by status_line; the stored row has no "MCP: " in it.
  EXPECT_EQ(status_line(log), std::optional<std::string>("MCP: Deleted point 3"));
}

TEST(BusySentence, NamesTheTargetAndTheOperationOnlyForItsTarget) {
  state::AppState app;
  app.load_demo(50);
  // A second node is needed to show that a task on the first leaves the other one free.
  app.load_demo(50);
  ASSERT_EQ(app.nodes.size(), 2u);
  const scene::ReconId first = app.nodes[0].id, second = app.nodes[1].id;
  EXPECT_EQ(busy_sentence(app, first), std::nullopt);
  // The job on the first node keeps running until the gate is set, which makes the busy period
  // certain and not a matter of timing.
  auto gate = testing::occupy_slot(app, first);
  EXPECT_EQ(busy_sentence(app, first),
            std::optional<std::string>(app.nodes[0].label + " is busy: Fit track is still running."));
  EXPECT_EQ(busy_sentence(app, second), std::nullopt);
  EXPECT_EQ(busy_sentence(app, std::nullopt), std::nullopt);
  gate->store(true);
  // The finished job is taken up only by polling. The loop ends as soon as the slot is free, and
  // after 2000 passes of at least 1 ms, about two seconds, it gives up so that a stuck job fails
  // the check instead of hanging the test.
  for (int i = 0; i < 2000 && app.background_task; ++i) {
    (void)app.poll_background_task();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(app.background_task.has_value());
}

TEST(TabContext, TitlesAreTheFixedPanelNames) {
  // The titles are spelled out here and not read from the name table, so a renamed or misplaced
  // row in that table is noticed.
  const std::vector<std::pair<Tab, std::string_view>> cases = {
      {Tab::Scene, "Scene"},           {Tab::BackgroundTask, "Background Task"},
      {Tab::Viewer3D, "3D Viewer"},    {Tab::ImageBrowser, "Image Browser"},
      {Tab::ImageDetail, "Image Detail"}, {Tab::TrackView, "Track View"},
      {Tab::CameraIntrinsics, "Camera Intrinsics"}, {Tab::ActionLog, "Action Log"},
      {Tab::EditHistory, "Edit History"}};
  for (const auto& [tab, title] : cases) EXPECT_EQ(TabContext::title(tab), title);
}

TEST(TabContext, ClosingATabWritesItsLayoutRow) {
  state::AppState app;
  viewer_3d::Viewer3D viewport;
  Panels panels;
  TabContext ctx = context(app, viewport, panels);
  const std::uint64_t before = app.action_log.last_revision();
  // on_close needs no open ImGui frame, as it draws nothing and just writes the row.
  ctx.on_close(Tab::ActionLog);
  ctx.on_close(Tab::EditHistory);
  EXPECT_EQ(rows_since(app, before), (std::vector<std::string>{"Closed Action Log panel", "Closed Edit History panel"}));
}

TEST(TabContext, PanelsDrawTheirBodiesAndTheEmptyStates) {
  state::AppState app;
  viewer_3d::Viewer3D viewport;
  Panels panels;
  app::HeadlessGui gui;
  const Rect body{{0.0f, 0.0f}, {640.0f, 480.0f}};
  for (Tab tab : all_tabs) {
    // A new context for each tab means that viewport_drawn tells about this tab alone and not an
    // earlier one.
    TabContext ctx = context(app, viewport, panels);
    gui.frame([&] { ctx.ui(tab, body); });
    // Without a reconstruction the viewport has nothing to draw and leaves no pick request.
    EXPECT_FALSE(ctx.viewport_drawn);
  }
  EXPECT_FALSE(viewport.hover_request.has_value());
  EXPECT_FALSE(viewport.click_request.has_value());

  app.load_demo(100);
  TabContext ctx = context(app, viewport, panels);
  gui.frame([&] { ctx.ui(Tab::Viewer3D, body); });
  EXPECT_TRUE(ctx.viewport_drawn);
  ASSERT_TRUE(ctx.viewport_body.has_value());
  // The viewport takes its size from the body rectangle: 640 by 480 units become a viewport of 640
  // by 480 pixels.
  EXPECT_EQ(ctx.viewport_body->max.x, 640.0f);
  EXPECT_EQ(viewport.viewport_px, (std::array<std::uint32_t, 2>{640, 480}));
}

TEST(TabContext, ImageDetailDrawsItsToolbarAndEachChangedSettingIsOneRow) {
  state::AppState app;
  app.load_demo(60);
  viewer_3d::Viewer3D viewport;
  Panels panels;
  app::HeadlessGui gui;
  const Rect body{{0.0f, 0.0f}, {900.0f, 480.0f}};
  const auto draw = [&] {
    TabContext ctx = context(app, viewport, panels);
    // The child has the same fixed size in each frame, so the position recorded in the first one
    // is still right when the click is made.
    ImGui::BeginChild("body", ImVec2(900, 480));
    ctx.ui(Tab::ImageDetail, body);
    ImGui::EndChild();
  };
  app::widgets::Registry registry;
  ImVec2 box;
  {
    // The first frame runs just to learn where the check box is; the registry records widgets
    // while this scope is alive.
    app::widgets::RecordingScope scope(registry);
    gui.frame(draw);
    const app::widgets::Record* r = registry.find("Tracked only");
    ASSERT_NE(r, nullptr);
    // A point 6 pixels in from the left edge and halfway down falls on the box itself.
    box = ImVec2(r->rect.x + 6.0f, r->rect.y + r->rect.height / 2);
  }
  const bool was = app.tracked_only;
  const std::uint64_t before = app.action_log.last_revision();
  gui.click(box, draw);
  // Compared with the value before the click, so the test does not depend on the setting's
  // default.
  EXPECT_EQ(app.tracked_only, !was);
  EXPECT_EQ(rows_since(app, before).size(), 1u);
}

TEST(TabContext, SceneRequestsReachTheirActionsWithTheirRows) {
  state::AppState app;
  app.load_demo(60);
  app.load_demo(40);
  const scene::ReconId first = app.nodes[0].id, second = app.nodes[1].id;
  viewer_3d::Viewer3D viewport;
  // No viewer is drawn in this test, so the size is set by hand; at zero, the zoom request would
  // return without moving the camera or writing a row.
  viewport.viewport_px = {640, 480};
  Panels panels;
  app::HeadlessGui gui;
  const Rect body{{0.0f, 0.0f}, {640.0f, 480.0f}};
  // Feeds one response through a real Scene frame and returns the rows it caused, so each request
  // can be judged separately.
  const auto run = [&](SceneGraphResponse r) {
    panels.scene.scripted = std::move(r);
    const std::uint64_t before = app.action_log.last_revision();
    TabContext ctx = context(app, viewport, panels);
    gui.frame([&] { ctx.ui(Tab::Scene, body); });
    return rows_since(app, before);
  };
  SceneGraphResponse fit;
  fit.zoom_to_fit = first;
  EXPECT_EQ(run(fit), std::vector<std::string>{"Framed " + app.nodes[0].label});
  // The camera has not jumped to its goal; an animation towards it is waiting to play.
  EXPECT_FALSE(viewport.animation.idle());

  SceneGraphResponse solo;
  solo.solo_toggle = second;
  (void)run(solo);
  EXPECT_EQ(app.solo, std::optional<scene::ReconId>(second));
  (void)run(solo);  // the solo node's toggle again turns solo off
  EXPECT_EQ(app.solo, std::nullopt);

  SceneGraphResponse look;
  // The second image, index 1, is within range for the demo; an index past the last image would
  // write no row.
  look.look_through = std::pair(first, 1u);
  const auto rows = run(look);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("Looking through ")) << rows[0];

  // An edited node waits for the Unsaved changes prompt; an unedited one closes.
  ASSERT_EQ(app.delete_point(first, 0), std::nullopt);
  SceneGraphResponse close_edited;
  close_edited.close_node = first;
  // Asking to close an edited node writes nothing, since so far it is just a request. The row for
  // the deleted point came before run took its revision.
  EXPECT_EQ(run(close_edited), std::vector<std::string>{});
  EXPECT_EQ(app.pending_close, (state::CloseRequest{state::CloseRequest::What::One, first}));
  EXPECT_NE(app.node(first), nullptr);
  SceneGraphResponse close_clean;
  // The close still pending for the first node does not hold up the second, which has no unsaved
  // changes.
  close_clean.close_node = second;
  (void)run(close_clean);
  EXPECT_EQ(app.node(second), nullptr);
}

TEST(PointGesture, PuttingAPointOnTheBenchBringsUpTrackViewBesideTheSource) {
  state::AppState app;
  app.load_demo(100);
  ASSERT_TRUE(is_open(app.dock, Tab::Viewer3D));
  // Track View is open in the default layout, so it is closed first; otherwise the gesture would
  // have nothing to open.
  hide_panel(app.dock, app.action_log, Tab::TrackView);
  ASSERT_FALSE(is_open(app.dock, Tab::TrackView));
  app.apply_point_gesture(state::PointGesture{1, app.nodes[0].id, 0}, Tab::Viewer3D);
  EXPECT_TRUE(is_open(app.dock, Tab::TrackView));
  // The panel the gesture came from must stay visible, so that working on a point does not cover
  // the view it was picked in.
  EXPECT_TRUE(is_front(app.dock, Tab::Viewer3D));
}

}  // namespace
}  // namespace vyo_explorer::dock
