/*
 * Runs the dock's tab viewer in a headless GUI and compares what it leaves behind: model state,
 * action log rows and recorded controls. A test owns its AppState, Viewer3D and Panels for its
 * whole length, while a TabContext only borrows them and is built anew for a frame, as it carries
 * per-frame results. Log checks read the last revision before acting and then take the rows above
 * it. Clicks need an earlier frame drawn under a recording scope, since that frame is what tells
 * where a control lies. Tests that occupy the background slot open its gate and poll until the
 * slot is empty.
 */
#include "vyo_explorer/dock_tabs/tab_context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/dock_tabs/image_detail_tab.hpp"
#include "vyo_explorer/dock/placement.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/job_test_support.hpp"

namespace vyo_explorer::dock {
namespace {

// The comparison is strict, so a revision read just before an action leaves out the rows already
// there: with 7 as the last revision, only rows from 8 on are returned, in log order.
std::vector<std::string> rows_since(const state::AppState& app, std::uint64_t revision) {
  std::vector<std::string> out;
  const auto& entries = app.action_log.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].revision > revision) out.push_back(entries[i].text);
  }
  return out;
}

// The values are positional and must follow the field order of TabContext; a field added in the
// middle shifts those after it. The trailing fields not listed keep their defaults, so pictures go
// to the panels' memory store and an Alt press counts as made now. With no dialogs, every file
// chooser counts as cancelled.
TabContext context(state::AppState& app, viewer_3d::Viewer3D& viewport, Panels& panels) {
  return TabContext{app,   viewport,     panels, nullptr,      std::nullopt, std::nullopt, {},
                    {},    std::nullopt, false,  std::nullopt, false,        std::nullopt, false,
                    orvane_progress::Progress::none(), nullptr, nullptr};
}

TEST(StatusLine, SkipsSuccessfulQueriesAndMarksAgentRows) {
  action_log::ActionLog log;
  EXPECT_EQ(status_line(log), std::nullopt);
  log.record(action_log::Kind::View, "Framed demo");
  // This row is newer than "Framed demo" but is a query that succeeded, so the status line has to
  // look past it to the older row.
  log.record(action_log::Kind::query("get_scene"), "Answered get_scene");
  EXPECT_EQ(status_line(log), std::optional<std::string>("Framed demo"));
  // The same kind of query is shown once it has failed: the outcome decides, not the kind alone.
  log.fail(action_log::Kind::query("get_scene"), "get_scene failed");
  EXPECT_EQ(status_line(log), std::optional<std::string>("get_scene failed"));
  // The "MCP: " prefix comes from the actor of the row; the recorded text itself does not contain
  // it.
  log.record_as(action_log::Actor::Mcp, action_log::Kind::Edit, "Deleted point 3");
  EXPECT_EQ(status_line(log), std::optional<std::string>("MCP: Deleted point 3"));
}

TEST(BusySentence, NamesTheTargetAndTheOperationOnlyForItsTarget) {
  state::AppState app;
  app.load_demo(50);
  // Two nodes are needed to tell "some operation is running" from "an operation is running on this
  // node".
  app.load_demo(50);
  ASSERT_EQ(app.nodes.size(), 2u);
  const scene::ReconId first = app.nodes[0].id, second = app.nodes[1].id;
  EXPECT_EQ(busy_sentence(app, first), std::nullopt);
  // Holds the background slot with a task on the first node until the gate is set. The default
  // operation is the one named "Fit track" in the sentence below.
  auto gate = testing::occupy_slot(app, first);
  EXPECT_EQ(busy_sentence(app, first),
            std::optional<std::string>(app.nodes[0].label + " is busy: Fit track is still running."));
  EXPECT_EQ(busy_sentence(app, second), std::nullopt);
  EXPECT_EQ(busy_sentence(app, std::nullopt), std::nullopt);
  gate->store(true);
  // The finished task leaves the slot only through polling, so the loop polls about once a
  // millisecond and gives up after 2000 tries. A task that never ends then fails the check below
  // instead of hanging the test.
  for (int i = 0; i < 2000 && app.background_task; ++i) {
    (void)app.poll_background_task();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(app.background_task.has_value());
}

TEST(TabContext, TitlesAreTheFixedPanelNames) {
  // The names are spelled out here rather than taken from the code under test, so changing a title
  // fails until this table is changed as well.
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
  // Only the log row is looked at: on_close is called directly, without a frame being drawn or a
  // close button being pressed.
  ctx.on_close(Tab::ActionLog);
  ctx.on_close(Tab::EditHistory);
  EXPECT_EQ(rows_since(app, before), (std::vector<std::string>{"Closed Action Log panel", "Closed Edit History panel"}));
}

TEST(TabContext, PanelsDrawTheirBodiesAndTheEmptyStates) {
  state::AppState app;
  viewer_3d::Viewer3D viewport;
  Panels panels;
  vyo_explorer::widgets::HeadlessGui gui;
  const Rect body{{0.0f, 0.0f}, {640.0f, 480.0f}};
  // The context is new for each tab because viewport_drawn starts false and is only set by
  // drawing; a shared one could carry the flag from one tab to the next.
  for (Tab tab : all_tabs) {
    TabContext ctx = context(app, viewport, panels);
    gui.frame([&] { ctx.ui(tab, body); });
    // Without a reconstruction the viewport has nothing to draw and leaves no pick request.
    EXPECT_FALSE(ctx.viewport_drawn);
  }
  // These are fields of the viewport, which outlives the loop, so one check covers the frames of
  // all tabs.
  EXPECT_FALSE(viewport.hover_request.has_value());
  EXPECT_FALSE(viewport.click_request.has_value());

  app.load_demo(100);
  TabContext ctx = context(app, viewport, panels);
  gui.frame([&] { ctx.ui(Tab::Viewer3D, body); });
  EXPECT_TRUE(ctx.viewport_drawn);
  ASSERT_TRUE(ctx.viewport_body.has_value());
  EXPECT_EQ(ctx.viewport_body->max.x, 640.0f);
  // The 640 by 480 point body comes out as 640 by 480 pixels, so points and pixels agree in this
  // GUI. Other tests set this field by hand when they need a sized viewport without drawing one.
  EXPECT_EQ(viewport.viewport_px, (std::array<std::uint32_t, 2>{640, 480}));
}

TEST(TabContext, ImageDetailDrawsItsToolbarAndEachChangedSettingIsOneRow) {
  state::AppState app;
  app.load_demo(60);
  viewer_3d::Viewer3D viewport;
  Panels panels;
  vyo_explorer::widgets::HeadlessGui gui;
  const Rect body{{0.0f, 0.0f}, {900.0f, 480.0f}};
  const auto draw = [&] {
    TabContext ctx = context(app, viewport, panels);
    // The child window gives the tab the same 900 by 480 points that `body` claims, whatever the
    // size of the window around it.
    ImGui::BeginChild("body", ImVec2(900, 480));
    ctx.ui(Tab::ImageDetail, body);
    ImGui::EndChild();
  };
  vyo_explorer::widgets::Registry registry;
  ImVec2 box;
  {
    vyo_explorer::widgets::RecordingScope scope(registry);
    gui.frame(draw);
    const vyo_explorer::widgets::Record* r = registry.find("Tracked only");
    ASSERT_NE(r, nullptr);
    // The recorded rectangle covers the checkbox together with its label. Six points in from the
    // left edge and half way down lands on the square itself.
    box = ImVec2(r->rect.x + 6.0f, r->rect.y + r->rect.height / 2);
  }
  const bool was = app.tracked_only;
  const std::uint64_t before = app.action_log.last_revision();
  // The click draws its own frames with the same lambda, so the layout it hits is the one just
  // recorded.
  gui.click(box, draw);
  EXPECT_EQ(app.tracked_only, !was);
  EXPECT_EQ(rows_since(app, before).size(), 1u);
}

TEST(TabContext, SceneRequestsReachTheirActionsWithTheirRows) {
  state::AppState app;
  app.load_demo(60);
  app.load_demo(40);
  const scene::ReconId first = app.nodes[0].id, second = app.nodes[1].id;
  viewer_3d::Viewer3D viewport;
  // No 3D Viewer tab is drawn in this test, so the size is set by hand; without it a framing
  // request would do nothing and write no row.
  viewport.viewport_px = {640, 480};
  Panels panels;
  vyo_explorer::widgets::HeadlessGui gui;
  // Carries out one set of requests in a frame of its own and returns only the rows that it added,
  // so the steps below can follow each other on the same app.
  const auto run = [&](const scene_graph::TreeActions& r) {
    const std::uint64_t before = app.action_log.last_revision();
    TabContext ctx = context(app, viewport, panels);
    gui.frame([&] { apply_scene(ctx, r); });
    return rows_since(app, before);
  };
  scene_graph::TreeActions fit;
  fit.zoom_to_fit = first;
  EXPECT_EQ(run(fit), std::vector<std::string>{"Framed " + app.nodes[0].label});
  // The framing is an animated move, so right after the request the viewport still has motion to
  // play.
  EXPECT_FALSE(viewport.animation.idle());

  scene_graph::TreeActions solo;
  solo.toggle_solo = second;
  (void)run(solo);
  EXPECT_EQ(app.solo, std::optional<scene::ReconId>(second));
  (void)run(solo);  // the solo node's toggle again turns solo off
  EXPECT_EQ(app.solo, std::nullopt);

  scene_graph::TreeActions look;
  // The pair is the node and the image index, here image 1 of the first node.
  look.look_through = std::pair(first, 1u);
  const auto rows = run(look);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("Looking through ")) << rows[0];

  // Refusals that the operations record themselves are not written a second time.
  scene_graph::TreeActions reset;
  reset.reset_transform = first;
  EXPECT_EQ(run(reset), std::vector<std::string>{app.nodes[0].label + " is already in its own frame."});
  scene_graph::TreeActions bake;
  bake.bake_transform = first;
  // Only the number of rows is compared, which is what would change if the request handler logged
  // the outcome again.
  EXPECT_EQ(run(bake).size(), 1u);

  // An edited node waits for the Unsaved changes prompt; an unedited one closes.
  ASSERT_EQ(app.delete_point(first, 0), std::nullopt);
  scene_graph::TreeActions close_edited;
  close_edited.close_recon = first;
  // No row is written yet, because nothing has been closed: the request is parked in pending_close
  // and the node stays loaded.
  EXPECT_EQ(run(close_edited), std::vector<std::string>{});
  EXPECT_EQ(app.pending_close, (state::CloseRequest{state::CloseRequest::What::One, first}));
  EXPECT_NE(app.node(first), nullptr);
  scene_graph::TreeActions close_clean;
  close_clean.close_recon = second;
  (void)run(close_clean);
  // Looking the node up by its id gives null once it is closed, so the id can still be asked for
  // although the node is gone.
  EXPECT_EQ(app.node(second), nullptr);
}

TEST(TabContext, FramingACameraNamesItsNumberAndNodeAndNeedsADrawnViewport) {
  state::AppState app;
  app.load_demo(60);
  const scene::ReconId id = app.nodes[0].id;
  const std::string label = app.nodes[0].label;
  viewer_3d::Viewer3D viewport;
  Panels panels;
  vyo_explorer::widgets::HeadlessGui gui;
  const auto run = [&] {
    scene_graph::TreeActions r;
    // The pair is the node and the camera index; index 0 is what appears as "camera #0" in the
    // row.
    r.frame_camera = std::pair(id, 0u);
    const std::uint64_t before = app.action_log.last_revision();
    TabContext ctx = context(app, viewport, panels);
    gui.frame([&] { apply_scene(ctx, r); });
    return rows_since(app, before);
  };
  // A viewport never drawn has no size: nothing moves and nothing is written.
  EXPECT_EQ(run(), std::vector<std::string>{});
  EXPECT_TRUE(viewport.animation.idle());
  // The same request is repeated with only the size changed, which shows that the missing size
  // alone held it back.
  viewport.viewport_px = {640, 480};
  EXPECT_EQ(run(), std::vector<std::string>{"Framed camera #0 of " + label});
  EXPECT_FALSE(viewport.animation.idle());
}

TEST(Viewer3DTab, WithoutAReconstructionTheWelcomeBlockCarriesTheStatusLine) {
  state::AppState app;
  app.action_log.record(action_log::Kind::File, "Closed garden");
  viewer_3d::Viewer3D viewport;
  Panels panels;
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(600, 500));
  vyo_explorer::widgets::Registry registry;
  float top = 0.0f;
  {
    vyo_explorer::widgets::RecordingScope scope(registry);
    TabContext ctx = context(app, viewport, panels);
    gui.frame([&] {
      // The start of the content is read before the tab draws, so the status line can be measured
      // from it and window padding does not enter the result.
      top = ImGui::GetCursorScreenPos().y;
      ctx.ui(Tab::Viewer3D, Rect{{0.0f, 0.0f}, {600.0f, 500.0f}});
    });
  }
  std::vector<std::string> lines;
  for (const vyo_explorer::widgets::Record& r : registry.records()) lines.push_back(r.label);
  // The records are in drawing order: the status line comes first, above the title and the two
  // hint lines.
  ASSERT_EQ(lines, (std::vector<std::string>{"Closed garden", "VyO Explorer", "No reconstruction loaded.",
                                             "Use File > Open to load a .zuvo file,",
                                             "or File > Load Demo Data to see sample data."}));
  const vyo_explorer::widgets::Record& status = registry.records().front();
  EXPECT_NEAR(status.rect.y - top, 100.0f, 1.0f);
  // The middle of the text is compared, not its left edge: 300 is half of the 600 point width,
  // with a small tolerance for rounding.
  EXPECT_NEAR(status.rect.x + status.rect.width / 2, 300.0f, 1.5f);
}

// What the Track View tab decides for its Edit box and hint, situation by situation.
TEST(TrackViewTab, TheEditBoxAndTheHintFollowTheBenchAndTheSelection) {
  state::AppState app;
  app.load_demo(80);
  const scene::ReconId id = app.nodes[0].id;
  const std::string nothing =
      "Nothing to edit: select a point, double-click an item in the Scene tree's Bench groups, or right-click a "
      "pixel in Image Detail and choose \"Start cluster on the bench here\".";
  const std::string put = "Put the selected point's track on the bench and edit it";
  // With nothing selected the tooltip still says what ticking would do, while the separate refusal
  // is what disables the box.
  EXPECT_EQ(track_edit_box(app, id), (EditBox{false, put, nothing}));
  EXPECT_EQ(track_view_hint(app, id),
            "To work on a track from a pixel: right-click it in the Image Detail panel and choose \"Start cluster on "
            "the bench here\".");

  app.select_point(id, 4);
  // Selecting a point changes only the refusal; the tooltip is the same as before.
  EXPECT_EQ(track_edit_box(app, id), (EditBox{false, put, std::nullopt}));
  for (const auto* operation : {&background::operations::FIT_TRACK, &background::operations::BUNDLE_ADJUST}) {
    // A bench job on the node lets its point go on the bench; any other task keeps it off.
    auto gate = testing::occupy_slot(app, id, *operation);
    const bool bench_job = operation == &background::operations::FIT_TRACK;
    // busy_sentence has to be asked while the gate still holds the task, since it gives nothing
    // once the slot is empty.
    EXPECT_EQ(track_edit_box(app, id),
              (EditBox{false, put, bench_job ? std::nullopt : busy_sentence(app, id)}));
    gate->store(true);
    // The slot must be empty before the next round, which occupies it with the other operation.
    for (int i = 0; i < 2000 && app.background_task; ++i) {
      (void)app.poll_background_task();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const auto label = app.put_point_on_bench(id, 4);
  // Putting a point on the bench gives either the new item's label or a refusal, which is printed
  // if the put fails.
  ASSERT_TRUE(label.has_value()) << label.error();
  ASSERT_EQ(focused_item_label(app, id), std::optional<std::string>(*label));
  EXPECT_EQ(track_edit_box(app, id),
            (EditBox{true,
                     "Stop editing this track: it stays on the bench, and the panel shows the point it came from, "
                     "when it has one",
                     std::nullopt}));
  EXPECT_EQ(bench_item_from_point(app, id, 4), std::optional<std::string>(*label));
  // The lookup goes by the point the item came from, so the neighbouring point finds nothing
  // although the bench is not empty.
  EXPECT_EQ(bench_item_from_point(app, id, 5), std::nullopt);

  // A focused item, a selected point or a recent item would each be offered in place of the plain
  // count, so they are cleared one after the other before the hint is read.
  app.leave_focused_item();
  app.selected_point.reset();
  // Putting a point on the bench focuses its item, which makes it a recent item; without recent items:
  app.recent_items.clear();
  EXPECT_EQ(track_view_hint(app, id),
            "1 item on the bench: double-click it in the Scene tree's Bench groups to edit it.");
  ASSERT_TRUE(app.put_point_on_bench(id, 9).has_value());
  app.leave_focused_item();
  app.selected_point.reset();  // the put selected the item's point
  app.recent_items.clear();
  // With the items from points 4 and 9 on the bench the sentence turns plural, and "double-click
  // it" becomes "double-click one".
  EXPECT_EQ(track_view_hint(app, id),
            "2 items on the bench: double-click one in the Scene tree's Bench groups to edit it.");

  // A recent item is offered first, in the box and in the hint.
  const auto item = app.nodes[0].history.current_version().bench->id(*label);
  ASSERT_TRUE(item.has_value());
  // The recent list holds the item's id and node, not its label, so the label in the texts below
  // is looked up from the bench.
  app.recent_items.push_back(state::RecentItem{*item, id});
  EXPECT_EQ(track_edit_box(app, id), (EditBox{false, "Tick to edit " + *label + " again", std::nullopt}));
  EXPECT_EQ(track_view_hint(app, id), "Tick Edit to edit " + *label +
                                          " again, click a recent item beside it, or double-click an item in the "
                                          "Scene tree's Bench groups.");
}

TEST(TrackViewTab, TickingEditPutsTheSelectedPointOnTheBenchAndUntickingLeavesIt) {
  state::AppState app;
  app.load_demo(80);
  const scene::ReconId id = app.nodes[0].id;
  app.select_point(id, 3);
  viewer_3d::Viewer3D viewport;
  Panels panels;
  vyo_explorer::widgets::HeadlessGui gui;
  const Rect body{{0.0f, 0.0f}, {640.0f, 480.0f}};
  const auto draw = [&] {
    TabContext ctx = context(app, viewport, panels);
    ctx.ui(Tab::TrackView, body);
  };
  // Draws one recorded frame and returns the spot to click. A missing control is reported with
  // EXPECT because the fatal ASSERT form cannot be used in a lambda that returns a value; the
  // origin is returned then.
  const auto edit_box = [&] {
    vyo_explorer::widgets::Registry registry;
    vyo_explorer::widgets::RecordingScope scope(registry);
    gui.frame(draw);
    const vyo_explorer::widgets::Record* r = registry.find("Edit");
    EXPECT_NE(r, nullptr);
    return r ? ImVec2(r->rect.x + 6.0f, r->rect.y + r->rect.height / 2) : ImVec2();
  };
  {
    // With nothing selected the box is disabled, its reason as hover text.
    const auto kept = app.selected_point;
    // The selection is taken away for this block only and put back at its end, as the clicks below
    // need point 3 selected and the box enabled.
    app.selected_point.reset();
    vyo_explorer::widgets::Registry registry;
    {
      vyo_explorer::widgets::RecordingScope scope(registry);
      gui.frame(draw);
    }
    const vyo_explorer::widgets::Record* r = registry.find("Edit");
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->enabled);
    EXPECT_TRUE(r->hover.starts_with("Nothing to edit: select a point")) << r->hover;
    app.selected_point = kept;
  }
  // This position serves all three clicks, so the box has to stay in place whether it is ticked or
  // not.
  const ImVec2 box = edit_box();
  std::uint64_t before = app.action_log.last_revision();
  gui.click(box, draw);
  ASSERT_TRUE(focused_item_label(app, id).has_value());
  const std::vector<std::string> put = rows_since(app, before);
  ASSERT_EQ(put.size(), 1u);
  EXPECT_TRUE(put[0].starts_with("Put point 3 on the bench as ")) << put[0];

  // The revision is read again so that the row of the first click is not counted with that of the
  // second.
  before = app.action_log.last_revision();
  gui.click(box, draw);
  EXPECT_FALSE(app.focused_item.has_value());
  const std::vector<std::string> left = rows_since(app, before);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("Stopped editing ")) << left[0];

  // Ticking it again refocuses the point's item instead of putting the point on the bench twice.
  gui.click(box, draw);
  EXPECT_TRUE(focused_item_label(app, id).has_value());
  // A second put of the same point would show here as a size of 2.
  EXPECT_EQ(app.nodes[0].history.current_version().bench->size(), 1u);
}

TEST(TrackViewTab, ShowingAnImageSelectsItAndLeavesACentredRequestForImageDetail) {
  state::AppState app;
  app.load_demo(80);
  const scene::ReconId id = app.nodes[0].id;
  ASSERT_TRUE(app.put_point_on_bench(id, 2).has_value());
  viewer_3d::Viewer3D viewport;
  Panels panels;
  vyo_explorer::widgets::HeadlessGui gui;
  const Rect body{{0.0f, 0.0f}, {640.0f, 480.0f}};
  // Supplies the body's answer without a click: image 3 with pixel (120, 80) as the place to
  // centre on. It has to be set before the frame that acts on it.
  panels.track_body.scripted.show_image = std::pair(std::uint32_t{3}, std::optional(std::array{120.0f, 80.0f}));
  TabContext ctx = context(app, viewport, panels);
  gui.frame([&] { ctx.ui(Tab::TrackView, body); });
  EXPECT_EQ(app.selected_image, (std::optional<scene::ImageRef>(scene::ImageRef{id, 3})));
  ASSERT_TRUE(app.image_detail_request.has_value());
  EXPECT_EQ(app.image_detail_request->image, (scene::ImageRef{id, 3}));
  // The pixel was given as floats; 120 and 80 are exact in both widths, so plain equality holds.
  EXPECT_EQ(app.image_detail_request->x, 120.0);
  EXPECT_EQ(app.image_detail_request->y, 80.0);
}

// The lock's keys act before the reconstruction step, and the busy sentence is drawn once.
TEST(Viewer3DTab, LockKeysComeBeforeTheNodeStepAndTheBusySentenceShowsOnce) {
  state::AppState app;
  app.load_demo(60);
  app.load_demo(40);
  const scene::ReconId first = app.nodes[0].id, second = app.nodes[1].id;
  // The step key moves on from the selected node, so the first one is selected to make the second
  // its target.
  app.select_recon(first);
  viewer_3d::Viewer3D viewport;
  viewport.viewport_px = {640, 480};
  Panels panels;
  vyo_explorer::widgets::HeadlessGui gui;
  ImGuiIO& io = ImGui::GetIO();
  // The GUI must exist before this, as the IO object belongs to the current Dear ImGui context.
  // Escape has no character code to press, so it is mapped to index 256; M and "]" are pressed by
  // their codes 77 and 93.
  io.KeyMap[ImGuiKey_Escape] = 256;
  const Rect body{{0.0f, 0.0f}, {640.0f, 480.0f}};
  // Draws one frame with the keys held and one with them released. Dear ImGui reports a press when
  // a key goes down, so without the second frame a later press could be taken for the same key
  // still held.
  const auto frame_with = [&](std::initializer_list<int> keys) {
    for (const int k : keys) io.KeysDown[k] = true;
    TabContext ctx = context(app, viewport, panels);
    gui.frame([&] { ctx.ui(Tab::Viewer3D, body); });
    for (bool& k : io.KeysDown) k = false;
    gui.frame([&] {
      TabContext again = context(app, viewport, panels);
      again.ui(Tab::Viewer3D, body);
    });
  };
  // Move Camera jumps into the image's view and locks it.
  apply_image_menu_action(app, viewport, panels, first, 1, ImageMenuAction::MoveCamera);
  ASSERT_TRUE(app.camera_lock.has_value());
  frame_with({256});  // Escape
  EXPECT_FALSE(app.camera_lock.has_value());
  // Escape ends the lock but not the view through the image, and that remaining view is what M
  // locks again below.
  ASSERT_TRUE(viewport.camera_view.has_value());
  frame_with({77});  // M
  ASSERT_TRUE(app.camera_lock.has_value());
  EXPECT_EQ(app.camera_lock->node, first.value);
  // "]" steps to the next node; the lock on the first ends before the step.
  frame_with({93});
  EXPECT_FALSE(app.camera_lock.has_value());
  EXPECT_EQ(app.selected_recon, std::optional<scene::ReconId>(second));

  auto gate = testing::occupy_slot(app, second);
  const std::string busy = app.nodes[1].label + " is busy: Fit track is still running.";
  vyo_explorer::widgets::Registry registry;
  {
    vyo_explorer::widgets::RecordingScope scope(registry);
    TabContext ctx = context(app, viewport, panels);
    gui.frame([&] { ctx.ui(Tab::Viewer3D, body); });
  }
  std::size_t shown = 0;
  // Each match adds one, so a sentence drawn in two places of the tab would give 2 and fail.
  for (const vyo_explorer::widgets::Record& r : registry.records()) shown += r.label == busy;
  EXPECT_EQ(shown, 1u);
  gate->store(true);
  for (int i = 0; i < 2000 && app.background_task; ++i) {
    (void)app.poll_background_task();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// During the dock pass the model's own dock is an empty stand-in; the view report's body comes from the
// dock being drawn.
TEST(ImageDetailTab, TheReportedBodyIsReadFromTheDockBeingDrawn) {
  state::AppState app;
  app.load_demo(60);
  app.select_image(scene::ImageRef{app.nodes[0].id, 0});
  viewer_3d::Viewer3D viewport;
  Panels panels;
  vyo_explorer::widgets::HeadlessGui gui;
  DockState live = std::exchange(app.dock, DockState{});
  // The rectangles exist only after a layout, so this has to come before the panel's body is asked
  // for.
  live.main_tree().lay_out(Rect{{0.0f, 0.0f}, {1280.0f, 800.0f}}, 20.0f);
  const std::optional<Rect> expected = panel_body_points(live, Tab::ImageDetail);
  ASSERT_TRUE(expected.has_value());
  // A scripted view makes the tab report a drawn image without a real picture being shown.
  panels.image_detail.scripted.view = state::DrawnImageView{};
  TabContext ctx = context(app, viewport, panels);
  ctx.live_dock = &live;
  gui.frame([&] { ctx.ui(Tab::ImageDetail, *expected); });
  // The model's dock has been swapped for a fresh one without this layout, so a matching rectangle
  // must have come through live_dock.
  EXPECT_EQ(app.image_detail_body, expected);
  EXPECT_EQ(app.image_detail_draws, 1u);
}

TEST(PointGesture, PuttingAPointOnTheBenchBringsUpTrackViewBesideTheSource) {
  state::AppState app;
  app.load_demo(100);
  ASSERT_TRUE(is_open(app.dock, Tab::Viewer3D));
  // Track View is hidden first, so that finding it open afterwards is the work of the gesture and
  // not of the starting layout.
  hide_panel(app.dock, app.action_log, Tab::TrackView);
  ASSERT_FALSE(is_open(app.dock, Tab::TrackView));
  app.apply_point_gesture(state::PointGesture{1, app.nodes[0].id, 0}, Tab::Viewer3D);
  EXPECT_TRUE(is_open(app.dock, Tab::TrackView));
  // Opening Track View must not cover the tab the gesture was made in, so the 3D Viewer has to be
  // in front still.
  EXPECT_TRUE(is_front(app.dock, Tab::Viewer3D));
}

}  // namespace
}  // namespace vyo_explorer::dock
