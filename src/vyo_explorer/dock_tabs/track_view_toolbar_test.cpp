/*
 * Drives the Track View tab frame by frame in a headless window and checks its toolbar: which
 * controls are enabled, what their hover text says, and what a click or drag does to the app.
 * ToolbarScene owns the app state, the panels and the registry of recorded controls. Lookups and
 * clicks work on the last recorded frame, so a test that changes state by hand has to draw again
 * before it reads a control. The usual path is to append a node, put a point on its bench, draw,
 * then compare. A few tests go around the tab, collecting the body's requests without carrying
 * them out or handing requests straight to the tab context.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "orvane_core/bench/commit.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/dock_tabs/image_detail_tab.hpp"
#include "vyo_explorer/dock_tabs/tab_context.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"
#include "vyo_explorer/state/job_test_support.hpp"
#include "vyo_explorer/track_view/pictures_test_support.hpp"
#include "vyo_explorer/track_view/sections.hpp"
#include "vyo_explorer/track_view/toolbar.hpp"

namespace vyo_explorer::dock {
namespace {

namespace cb = orvane_core::bench;
namespace widgets = vyo_explorer::widgets;

// Track View drawn frame by frame in a headless window, with the controls of the last frame.
struct ToolbarScene {
  // The member gui is declared before the member size and so is built first; its initializer reads
  // the constructor's parameter of the same name, not the member that has no value yet.
  explicit ToolbarScene(ImVec2 size = ImVec2(1100, 600)) : gui(size), size(size) {}

  // Records one pass of the tab into the registry. The context is built anew for each frame, so
  // what carries over between frames lives in the scene's own members.
  void draw() {
    widgets::RecordingScope scope(registry);
    TabContext ctx{app,   viewport,     panels, nullptr,      std::nullopt, std::nullopt, {},
                   {},    std::nullopt, false,  std::nullopt, false,        std::nullopt, false,
                   orvane_progress::Progress::none(), nullptr, nullptr};
    // The tab starts at the origin and fills the window, so a recorded rectangle can serve
    // directly as a pointer position.
    ctx.ui(Tab::TrackView, Rect{{0.0f, 0.0f}, {size.x, size.y}});
  }
  // Draws one frame and returns the registry's own records, which the next recorded frame
  // replaces.
  const std::vector<widgets::Record>& frame() {
    gui.frame([&] { draw(); });
    return registry.records();
  }
  // Returns null when the last frame drew no such control. The pointer leads into the registry, so
  // look the control up again after drawing another frame.
  const widgets::Record* find(std::string_view label) const {
    for (const auto& r : registry.records()) {
      // Either field may match and the first record in drawing order wins, which lets a test ask
      // by visible text or by a "##" id.
      if (r.label == label || r.name == label) return &r;
    }
    return nullptr;
  }
  // Clicks the control of that label as the last frame drew it.
  void click(std::string_view label) {
    // A failed ASSERT leaves just this helper, not the test that called it, so the caller carries
    // on without the click.
    const widgets::Record* r = find(label);
    ASSERT_NE(r, nullptr) << label;
    const ImVec2 at(r->rect.x + r->rect.width / 2, r->rect.y + r->rect.height / 2);
    // The click draws the tab itself through the callback. Its effect may come after a control was
    // recorded, which is why tests draw another frame before checking what the toolbar shows next.
    gui.click(at, [&] { draw(); });
    // Parks the pointer outside the window so that later frames are not drawn with it resting on
    // the control.
    gui.move_pointer(ImVec2(-1, -1));
  }
  // Presses the control of that label and drags it `dx` points sideways over several frames.
  void drag(std::string_view label, float dx) {
    const widgets::Record* r = find(label);
    ASSERT_NE(r, nullptr) << label;
    const ImVec2 at(r->rect.x + r->rect.width / 2, r->rect.y + r->rect.height / 2);
    // The pointer rests on the control for one frame before the button goes down, so the press
    // lands on a control that is already hovered.
    gui.move_pointer(at);
    frame();
    gui.press(true);
    frame();
    for (int i = 1; i <= 8; ++i) {
      // Each position is worked out from the starting point, so no error adds up. With dx = -40
      // the pointer stands at -5, -10 and so on down to -40 points from the start.
      gui.move_pointer(ImVec2(at.x + dx * i / 8, at.y));
      frame();
    }
    // The release gets a frame of its own, so the control sees the drag end at its last position
    // before the pointer leaves.
    gui.press(false);
    frame();
    gui.move_pointer(ImVec2(-1, -1));
    frame();
  }
  // Gives the records' names in the order they were drawn; the check of the toolbar's order relies
  // on that.
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& r : registry.records()) out.push_back(r.name);
    return out;
  }

  state::AppState app;
  Panels panels;
  viewer_3d::Viewer3D viewport;
  vyo_explorer::widgets::HeadlessGui gui;
  ImVec2 size;
  // Filled while draw holds a RecordingScope on it. A frame drawn without such a scope leaves the
  // earlier records in place.
  widgets::Registry registry;
};

// Four cameras whose points carry patch frames, on an embedded node.
orvane_core::reconstruction::ZuvoReconstruction framed_cameras() {
  auto r = testing::four_cameras();
  testing::add_patch_frames(r);
  return r;
}

// Puts the point on the bench and leaves it focused; the item's label.
std::string focused_point(state::AppState& app, scene::ReconId id, std::uint32_t point) {
  // A refusal is reported with its text but does not stop the test: GoogleTest's ASSERT macros
  // need a function returning void, and this one returns the label.
  auto label = app.put_point_on_bench(id, point);
  EXPECT_TRUE(label.has_value()) << (label ? "" : label.error());
  return label.value_or("");
}

// Replaces the item's track in the current version, as a test can.
void replace_toolbar_track(state::AppState& app, scene::ReconId id, const std::string& label, cb::EditableTrack track) {
  auto& history = app.node(id)->history;
  // The replacement yields a separate bench, which is then shared as const. Anyone still holding
  // the previous bench pointer goes on seeing the old track.
  auto bench = history.current_version().bench->replace(label, std::move(track));
  ASSERT_TRUE(bench.has_value());
  history.replace_current_bench(std::make_shared<const cb::Bench>(std::move(*bench)));
}

// One expected control. The hover says what the control does when it is enabled and why it cannot
// be used when it is not.
struct Shown {
  std::string label;
  bool enabled;
  std::string hover;
};

// A missing control ends the whole table, since there is nothing to compare. A wrong state or
// wrong hover is reported and the remaining rows are still checked.
void expect_shown(const ToolbarScene& s, const std::vector<Shown>& table) {
  for (const Shown& c : table) {
    const widgets::Record* r = s.find(c.label);
    ASSERT_NE(r, nullptr) << c.label;
    EXPECT_EQ(r->enabled, c.enabled) << c.label;
    EXPECT_EQ(r->hover, c.hover) << c.label;
  }
}

// Compared word for word with the enabled Fit button in three tests, so a change to the tooltip's
// wording has to be made here too.
constexpr std::string_view FIT_TIP =
    "Localize every sighting against the patch, re-triangulate the in ones and re-fuse: this one moves the track";
// The two literals join into one sentence; the space that ends the first one is part of the
// expected text.
constexpr std::string_view DUPLICATE_TIP =
    "Put a copy of this track on the bench and work on that: a patch already fitted to one piece of surface is most "
    "of the way to the piece beside it (Ctrl+D)";

// With a point's track focused and no rows selected, splitting is the one step in this table that
// is refused. Its label carries the row count, so it has to be looked up as "Split off 0 rows".
TEST(TrackViewToolbar, EachStepIsEnabledWithWhatItDoesOrDisabledWithWhyNot) {
  ToolbarScene s;
  const scene::ReconId id = s.app.append_node(scene::SceneNode::from_path("/data/four.zuvo", framed_cameras()));
  focused_point(s.app, id, 4);
  s.frame();
  const std::string none = "No rows are selected: click a row, or Ctrl-click several.";
  expect_shown(s, {
      {"Fit", true, std::string(FIT_TIP)},
      {"Fit Normal", true, "Turn the patch to the normal at which its sightings agree best, keeping its centre"},
      {"Finite Diff Normal", true,
       "Cut the patch into smaller pieces along each of its axes, fit each piece, and turn the patch to the plane "
       "through where they land, keeping its centre"},
      {"Grid Plane Normal", true,
       "Cut the whole patch into a grid of smaller pieces, fit each piece, and turn the patch to the plane through "
       "where they land, keeping its centre"},
      {"##split_pieces", true,
       "How many pieces the patch is cut into along each of its two axes: a row of that many along each axis for "
       "Finite Diff Normal, a grid of that many by that many for Grid Plane Normal"},
      {"##split_overlap", true, "How much neighbouring pieces overlap, as a share of a piece's side"},
      {"Stage: track ⏵ cluster", true, "Move the track between its two representations"},
      {"Split off 0 rows", false, none},
      {"Duplicate", true, std::string(DUPLICATE_TIP)},
      {"Commit", true, "Write the track into the reconstruction"},
      {"Discard", true, "Take this track off the bench"},
      {"Lock", true, std::string(track_view::body::LOCK_ON_HOVER)},
      {"Rename", true, "Give this item a name of your own"},
  });
  // The fields show their values with their units.
  EXPECT_EQ(s.find("##split_pieces")->value, widgets::Value(2.0));
  // Both fields are checked at their defaults: pieces overlap by nothing until the user asks for
  // it.
  EXPECT_EQ(s.find("##split_overlap")->value, widgets::Value(0.0));
  // Lock's hover follows its state; the first row's order is the toolbar's.
  s.panels.track_body.body.lock = false;
  // The flag was set directly in the panel, so the recorded hover is still the old one until this
  // frame is drawn.
  s.frame();
  EXPECT_EQ(s.find("Lock")->hover, track_view::body::LOCK_OFF_HOVER);
  const auto names = s.labels();
  std::vector<std::string> row;
  for (const std::string_view want : {"Fit", "Fit Normal", "Finite Diff Normal", "Grid Plane Normal",
                                      "Stage: track ⏵ cluster", "Split off 0 rows", "Duplicate", "Commit", "Discard",
                                      "Lock", "Rename"}) {
    // Positions are taken from the first record of that name; a name that was not drawn stops the
    // test here instead of giving a position past the end.
    const auto at = std::ranges::find(names, want);
    ASSERT_NE(at, names.end()) << want;
    row.push_back(*at);
  }
  // The row was filled in the wanted order, so its positions must rise. Positions 3, 5, 9 pass
  // while 3, 9, 5 fail, and other controls may stand in between.
  EXPECT_TRUE(std::ranges::is_sorted(row, {}, [&](const std::string& n) { return std::ranges::find(names, n) - names.begin(); }));
}

// The busy sentence reaches every step of the first row and Rename; Lock stays usable.
TEST(TrackViewToolbar, BusyDisablesTheFirstRowAndRenameButNotLock) {
  ToolbarScene s;
  const scene::ReconId id = s.app.append_node(scene::SceneNode::from_path("/data/four.zuvo", framed_cameras()));
  focused_point(s.app, id, 4);
  // Keeps a task running on this node until the gate is set to true. It has to be in place before
  // the frame is drawn, or the toolbar would be recorded as free.
  auto gate = testing::occupy_slot(s.app, id);
  s.frame();
  const std::string busy = s.app.nodes[0].label + " is busy: Fit track is still running.";
  std::vector<Shown> table;
  for (const char* label : {"Fit", "Fit Normal", "Finite Diff Normal", "Grid Plane Normal", "Stage: track ⏵ cluster",
                            "Split off 0 rows", "Duplicate", "Commit", "Discard", "Rename",
                            "##geometry_search_min_relative_zncc"}) {
    table.push_back({label, false, busy});
  }
  table.push_back({"Lock", true, std::string(track_view::body::LOCK_ON_HOVER)});
  expect_shown(s, table);
  // The split fields are checked for being disabled, without holding them to the busy sentence.
  EXPECT_FALSE(s.find("##split_pieces")->enabled);
  bool before = s.panels.track_body.body.lock;
  s.click("Lock");
  EXPECT_NE(s.panels.track_body.body.lock, before) << "Lock takes a click while the node is busy";
  // Opens the gate and polls until the task has left the slot, so the scene is not torn down
  // around a running task. The loop gives up after 2000 tries with a pause of at least 1 ms each,
  // roughly two seconds or more.
  gate->store(true);
  for (int i = 0; i < 2000 && s.app.background_task; ++i) {
    (void)s.app.poll_background_task();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A task on another reconstruction holds the one background slot: the steps that would start a task
// say so instead of looking ready and then refusing; the others stay.
TEST(TrackViewToolbar, ATaskOnAnotherNodeDisablesTheStepsThatNeedTheSlot) {
  ToolbarScene s;
  const scene::ReconId id = s.app.append_node(scene::SceneNode::from_path("/data/four.zuvo", framed_cameras()));
  const scene::ReconId other = s.app.append_node(scene::SceneNode::from_path("/data/other.zuvo", framed_cameras()));
  const std::string label = focused_point(s.app, id, 4);
  // The slot is taken by the second node while the item shown is on the first. The expected
  // sentence therefore names the other node, unlike the busy sentence a node gives for its own
  // task.
  auto gate = testing::occupy_slot(s.app, other);
  s.frame();
  const std::string running = "Fit track is still running on " + s.app.node(other)->label + ".";
  std::vector<Shown> table;
  for (const char* step : {"Fit", "Fit Normal", "Finite Diff Normal", "Grid Plane Normal", "Stage: track ⏵ cluster"}) {
    table.push_back({step, false, running});
  }
  table.push_back({"Duplicate", true, std::string(DUPLICATE_TIP)});
  expect_shown(s, table);
  // Discarding needs no background task, so it stays available just as Duplicate does.
  EXPECT_TRUE(s.find("Discard")->enabled);
  // The click that would have been refused cannot be made.
  const std::size_t rows = s.app.action_log.entries().size();
  // A refused step would add a row to the action log. A disabled button asks for nothing, so the
  // number of entries must not move.
  s.click("Fit");
  EXPECT_EQ(s.app.action_log.entries().size(), rows);
  gate->store(true);
  // Here the wait also matters to the check below: Fit becomes usable again once polling has
  // cleared the finished task.
  for (int i = 0; i < 2000 && s.app.background_task; ++i) {
    (void)s.app.poll_background_task();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The registry still holds the frame in which Fit was disabled, so a fresh one is needed.
  s.frame();
  EXPECT_EQ(s.find("Fit")->hover, FIT_TIP) << "free again once the task is done";
  (void)label;
}

// A node whose patches live in .sift files has a view-only bench: its item can still go or be renamed.
TEST(TrackViewToolbar, ASiftFilesNodeKeepsDiscardAndRename) {
  ToolbarScene s;
  s.app.load_demo(80);
  const scene::ReconId id = s.app.nodes[0].id;
  focused_point(s.app, id, 4);
  s.frame();
  // The refusal is read without a check, so the demo node must be one that refuses edits. The next
  // line makes sure it is refused for being view-only and not for some other reason.
  const std::string view_only = *s.app.bench_edit_refusal(id);
  ASSERT_NE(view_only.find("view-only"), std::string::npos);
  std::vector<Shown> table;
  for (const char* label : {"Fit", "Fit Normal", "Finite Diff Normal", "Grid Plane Normal", "Stage: track ⏵ cluster",
                            "Split off 0 rows", "Duplicate", "Commit", "##geometry_search_min_relative_zncc"}) {
    table.push_back({label, false, view_only});
  }
  table.push_back({"Discard", true, "Take this track off the bench"});
  table.push_back({"Rename", true, "Give this item a name of your own"});
  expect_shown(s, table);
}

// The selection names a node and an item besides its rows, so rows selected for one item must not
// count while another item is focused.
TEST(TrackViewToolbar, SplitOffCountsOnlyTheFocusedItemsSelectedRows) {
  ToolbarScene s;
  const scene::ReconId id = s.app.append_node(scene::SceneNode::from_path("/data/four.zuvo", framed_cameras()));
  // The order matters: the second call takes the focus, which leaves the item of point 5 on the
  // bench but not shown.
  const std::string other = focused_point(s.app, id, 5);
  const std::string label = focused_point(s.app, id, 4);
  const auto bench = s.app.node(id)->history.current_version().bench;
  const std::size_t rows = bench->track(label)->observations.size();
  // The third case below selects rows 0 to 3 and counts as every row just because the track has
  // exactly four.
  ASSERT_EQ(rows, 4u);
  struct Case {
    std::vector<std::size_t> selected;
    cb::ItemId item;
    std::string button;
    std::optional<std::string> refusal;
  };
  const cb::ItemId focused = *bench->id(label), second = *bench->id(other);
  // Two rows of four can be split off. All four are refused because nothing would stay behind, and
  // row 1 of the unfocused item counts as 0 rows.
  for (const Case& c : {
           Case{{2}, focused, "Split off 1 row", std::nullopt},
           Case{{0, 3}, focused, "Split off 2 rows", std::nullopt},
           Case{{0, 1, 2, 3}, focused, "Split off 4 rows",
                "Every row is selected, which would leave one track rather than two."},
           Case{{1}, second, "Split off 0 rows", "No rows are selected: click a row, or Ctrl-click several."},
       }) {
    s.app.bench_observation_selection = state::BenchObservationSelection{c.selected, c.item, id};
    s.frame();
    const widgets::Record* button = s.find(c.button);
    ASSERT_NE(button, nullptr) << c.button;
    // A case without a refusal expects an enabled button, and its hover is then left unchecked.
    EXPECT_EQ(button->enabled, !c.refusal) << c.button;
    if (c.refusal) {
      EXPECT_EQ(button->hover, *c.refusal);
    }
  }
}

TEST(TrackViewToolbar, AtTheClusterStageOnlyFitAndTheStageStepTurnNothing) {
  ToolbarScene s;
  const scene::ReconId id = s.app.append_node(scene::SceneNode::from_path("/data/four.zuvo", framed_cameras()));
  const std::string label = focused_point(s.app, id, 4);
  // The track is swapped under the same label, so the item stays focused while its stage changes
  // from track to cluster.
  replace_toolbar_track(s.app, id, label, track_view::testing::cluster_track({}));
  s.frame();
  const std::string cluster =
      "the track is at the cluster stage, which has no patch to turn; upgrade it to the track stage first";
  expect_shown(s, {
      {"Fit", true, std::string(FIT_TIP)},
      {"Fit Normal", false, cluster},
      {"Grid Plane Normal", false, cluster},
      {"Lock", false, std::string(track_view::body::LOCK_CLUSTER_HOVER)},
      {"##track_patch", true, "No template yet: the cluster's first evaluation cuts one"},
  });
  // These fields set how a patch is cut up for the two piecewise normal steps, so they have no use
  // while there is no patch to turn.
  EXPECT_FALSE(s.find("##split_pieces")->enabled);
  EXPECT_FALSE(s.find("##split_overlap")->enabled);
  // The stage button names the present stage first and the target second, so its label turns
  // around with the track.
  EXPECT_NE(s.find("Stage: cluster ⏵ track"), nullptr);
  EXPECT_NE(s.find("Reference: observation 0, no template cut yet"), nullptr);
}

// The body alone, over the frames of a click on one of its controls: what it asked for.
track_view::body::TrackBodyResponse click_in_body(ToolbarScene& s, std::string_view label) {
  // Gathers requests without handing them to the tab, so nothing is carried out. The same scene
  // can be clicked again and again: Discard can be asked for and the item is still there.
  track_view::body::TrackBodyResponse asked;
  const auto body_frame = [&] {
    widgets::RecordingScope scope(s.registry);
    auto r = s.panels.track_body.body.show(s.app, s.panels.memory_textures);
    // A click spans several frames and a request may appear in just one of them. Flags are
    // therefore OR-ed and optional values are kept until a later frame sets another.
    asked.fit |= r.fit;
    asked.duplicate |= r.duplicate;
    asked.commit_track |= r.commit_track;
    if (r.normal) asked.normal = r.normal;
    if (r.stage) asked.stage = r.stage;
    if (r.split) asked.split = r.split;
    if (r.discard) asked.discard = r.discard;
    if (r.rename) asked.rename = r.rename;
  };
  // Lays the controls out once so that the one to click has a recorded rectangle.
  s.gui.frame(body_frame);
  const widgets::Record* r = s.find(label);
  EXPECT_NE(r, nullptr) << label;
  if (r == nullptr) return asked;
  // Drops whatever the layout frame asked for; the result then covers the frames of the click
  // alone.
  asked = {};
  s.gui.click(ImVec2(r->rect.x + r->rect.width / 2, r->rect.y + r->rect.height / 2), body_frame);
  s.gui.move_pointer(ImVec2(-1, -1));
  return asked;
}

TEST(TrackViewToolbar, EachClickAsksForItsStep) {
  namespace ns = vyo_explorer::bench::normal_step;
  ToolbarScene s;
  const scene::ReconId id = s.app.append_node(scene::SceneNode::from_path("/data/four.zuvo", framed_cameras()));
  const std::string label = focused_point(s.app, id, 4);
  // The rows are given out of order on purpose of the check below: the split request is expected
  // to hold 3 and then 1, as selected and not sorted.
  s.app.bench_observation_selection = state::BenchObservationSelection{{3, 1}, *s.app.node(id)->history.current_version().bench->id(label), id};
  // Values other than the defaults of 2 and 0 show that the normal steps take their settings from
  // these fields.
  s.panels.track_body.body.split_settings = {5, 20.0};
  EXPECT_TRUE(click_in_body(s, "Fit").fit);
  EXPECT_EQ(click_in_body(s, "Fit Normal").normal, vyo_explorer::bench::NormalStep(ns::Photometric{}));
  EXPECT_EQ(click_in_body(s, "Finite Diff Normal").normal,
            vyo_explorer::bench::NormalStep(ns::FiniteDifference{5, 20.0}));
  EXPECT_EQ(click_in_body(s, "Grid Plane Normal").normal, vyo_explorer::bench::NormalStep(ns::GridPlane{5, 20.0}));
  // The request carries the stage to move to, not the one the track is at.
  EXPECT_EQ(click_in_body(s, "Stage: track ⏵ cluster").stage, cb::StageKind::Cluster);
  EXPECT_EQ(click_in_body(s, "Split off 2 rows").split, (std::vector<std::size_t>{3, 1}));
  EXPECT_TRUE(click_in_body(s, "Duplicate").duplicate);
  EXPECT_TRUE(click_in_body(s, "Commit").commit_track);
  EXPECT_EQ(click_in_body(s, "Discard").discard, label);
  // Nothing else is asked by one click.
  const auto fit = click_in_body(s, "Fit");
  EXPECT_FALSE(fit.normal || fit.stage || fit.split || fit.discard || fit.rename || fit.duplicate || fit.commit_track);
}

TEST(TrackViewToolbar, RenameOpensAnEditThatSetSubmitsAndCancelCloses) {
  ToolbarScene s;
  const scene::ReconId id = s.app.append_node(scene::SceneNode::from_path("/data/four.zuvo", framed_cameras()));
  const std::string label = focused_point(s.app, id, 4);
  s.frame();
  s.click("Rename");
  auto& body = s.panels.track_body.body;
  ASSERT_TRUE(body.rename_edit.has_value());
  // The first half is the label the edit was opened with and the second is the text being edited;
  // both start as the item's label.
  EXPECT_EQ(*body.rename_edit, std::pair(label, label));
  s.frame();
  for (const char* shown : {"##rename_text", "Set", "Cancel"}) EXPECT_NE(s.find(shown), nullptr) << shown;
  // The edit takes the place of the Rename button while it is open.
  EXPECT_EQ(s.find("Rename"), nullptr);
  EXPECT_EQ(s.find("##rename_text")->value, widgets::Value(label));

  // Cancel asks nothing.
  s.click("Cancel");
  EXPECT_FALSE(body.rename_edit.has_value());
  EXPECT_TRUE(s.app.node(id)->history.current_version().bench->track(label));

  // The edit stays open while another item is shown and submits the label it was opened with.
  s.frame();
  s.click("Rename");
  // Sets the text directly instead of typing it; the first half still names the item to rename.
  body.rename_edit->second = "wall corner";
  const std::string second = focused_point(s.app, id, 5);
  s.frame();
  ASSERT_TRUE(body.rename_edit.has_value());
  EXPECT_EQ(body.rename_edit->first, label);
  // Point 5's item is the one shown now, yet Set must rename the item the edit was opened on and
  // leave the shown one alone.
  s.click("Set");
  EXPECT_FALSE(body.rename_edit.has_value());
  const auto& bench = *s.app.node(id)->history.current_version().bench;
  EXPECT_TRUE(bench.track("wall corner"));
  EXPECT_FALSE(bench.track(label));
  EXPECT_TRUE(bench.track(second));
}

// An edit opened on one node's item never renames an item of another node that has the same label.
TEST(TrackViewToolbar, ARenameEditClosesWhenAnotherNodesItemIsShown) {
  ToolbarScene s;
  const scene::ReconId first = s.app.append_node(scene::SceneNode::from_path("/data/a.zuvo", framed_cameras()));
  const scene::ReconId second = s.app.append_node(scene::SceneNode::from_path("/data/b.zuvo", framed_cameras()));
  const std::string label = focused_point(s.app, first, 4);
  // Equal labels are what make this case matter: a label alone could not tell the two items apart,
  // so the edit has to be tied to its node as well.
  ASSERT_EQ(focused_point(s.app, second, 4), label) << "both nodes name their item alike";
  // An empty result means the item took the focus; a value would be the refusal.
  ASSERT_EQ(s.app.focus_bench_item(first, label), std::nullopt);
  s.frame();
  s.click("Rename");
  ASSERT_TRUE(s.panels.track_body.body.rename_edit.has_value());
  ASSERT_EQ(s.app.focus_bench_item(second, label), std::nullopt);
  s.frame();
  // Drawing the other node's item is enough to close the edit, with neither Set nor Cancel
  // clicked.
  EXPECT_FALSE(s.panels.track_body.body.rename_edit.has_value());
  EXPECT_NE(s.find("Rename"), nullptr);
  EXPECT_TRUE(s.app.bench_track(second, label));
}

// The tab carries out the toolbar's item steps, and a refused one is a failed row.
TEST(TrackViewToolbar, TheTabCarriesOutDuplicateSplitCommitAndDiscard) {
  ToolbarScene s;
  const scene::ReconId id = s.app.append_node(scene::SceneNode::from_path("/data/four.zuvo", framed_cameras()));
  const std::string label = focused_point(s.app, id, 4);
  // Reads the bench again at each call, because a step puts another bench into the history and a
  // kept pointer would go on showing the old items.
  const auto bench = [&] { return s.app.node(id)->history.current_version().bench; };
  s.frame();
  s.click("Duplicate");
  EXPECT_EQ(bench()->size(), 2u);
  // Duplicate moves the focus to the copy, so the split that follows works on the copy and not on
  // the original.
  const std::string copy = *s.app.focused_item_label(id);
  EXPECT_NE(copy, label);

  s.app.bench_observation_selection = state::BenchObservationSelection{{0}, *bench()->id(copy), id};
  s.frame();
  s.click("Split off 1 row");
  EXPECT_EQ(bench()->size(), 3u);
  // One of the copy's four rows went to the new item, leaving three. The bench then holds the
  // original, the copy and the split-off track.
  EXPECT_EQ(bench()->track(copy)->observations.size(), 3u);

  // The focus is now on the split-off item; this frame puts its toolbar on screen, so Discard
  // removes that one and the count goes from three back to two.
  s.frame();
  const std::string split = *s.app.focused_item_label(id);
  s.click("Discard");
  EXPECT_FALSE(bench()->track(split));
  EXPECT_EQ(bench()->size(), 2u);

  // A commit that changes the node drops the body's caches of it.
  ASSERT_EQ(s.app.focus_bench_item(id, label), std::nullopt);
  const std::size_t versions = s.app.node(id)->history.versions.size();
  s.frame();
  // The key must be set before the commit, or finding it empty afterwards would prove nothing.
  ASSERT_TRUE(s.panels.track_body.body.commit_key.has_value());
  s.click("Commit");
  EXPECT_GT(s.app.node(id)->history.versions.size(), versions);
  EXPECT_FALSE(s.panels.track_body.body.commit_key.has_value());
}

// Image Detail's bench layer drags by Track View's Lock.
TEST(TrackViewToolbar, LockIsHandedToImageDetailEveryFrame) {
  ToolbarScene s;
  const scene::ReconId id = s.app.append_node(scene::SceneNode::from_path("/data/four.zuvo", framed_cameras()));
  focused_point(s.app, id, 4);
  s.app.select_image(scene::ImageRef{id, 0});
  // Going on, off and on again shows that the value is passed afresh and not kept from an earlier
  // frame.
  for (const bool lock : {true, false, true}) {
    s.panels.track_body.body.lock = lock;
    // Image Detail is drawn here outside a recording scope, so this frame leaves no controls to
    // click. Track View has to be drawn before Lock can be found.
    s.gui.frame([&] { (void)show_image_detail_tab(s.app, s.viewport, s.panels, std::nullopt); });
    EXPECT_EQ(s.panels.image_detail.last_inputs.bench_lock, lock);
  }
  // A click on the box flips what Image Detail gets next.
  s.frame();
  s.click("Lock");
  s.gui.frame([&] { (void)show_image_detail_tab(s.app, s.viewport, s.panels, std::nullopt); });
  // The loop ended with the lock on, so one click hands over false.
  EXPECT_FALSE(s.panels.image_detail.last_inputs.bench_lock);
}

// A chip of another node's item focuses that item on its own node, whichever node is selected.
TEST(TrackViewToolbar, ARecentChipIsFocusedOnItsOwnNode) {
  ToolbarScene s;
  const scene::ReconId first = s.app.append_node(scene::SceneNode::from_path("/data/a.zuvo", framed_cameras()));
  const scene::ReconId second = s.app.append_node(scene::SceneNode::from_path("/data/b.zuvo", framed_cameras()));
  const std::string there = focused_point(s.app, first, 4);
  const std::string here = focused_point(s.app, second, 6);
  // Putting a point on the second node's bench selected that node, so the chip starts out pointing
  // at a node that is not selected.
  ASSERT_EQ(s.app.selected_recon, std::optional(second));
  s.frame();
  // The strip sits on the Edit box's line, 8 points after it.
  const widgets::Record* edit = s.find("Edit");
  const auto& chips = s.panels.track_body.recent.chips;
  ASSERT_EQ(chips.size(), 1u);
  EXPECT_EQ(chips[0].label, there);
  // Copied because the click draws frames of its own, which may rebuild the chips this text comes
  // from.
  const std::string shown = chips[0].shown;
  const widgets::Record* chip = s.find(shown);
  ASSERT_NE(chip, nullptr);
  EXPECT_FLOAT_EQ(chip->rect.x, edit->rect.x + edit->rect.width + 8.0f);
  EXPECT_EQ(chip->role, widgets::Role::Row);
  s.click(shown);
  ASSERT_TRUE(s.app.focused_item.has_value());
  EXPECT_EQ(s.app.focused_item->recon, first);
  EXPECT_EQ(s.app.focused_item_label(first), std::optional(there));
  // Focusing the item also moves the selection to its node.
  EXPECT_EQ(s.app.selected_recon, std::optional(first));
  // The item left behind is now the strip's.
  s.frame();
  ASSERT_EQ(chips.size(), 1u);
  EXPECT_EQ(chips[0].label, here);
  EXPECT_EQ(chips[0].recon, second);
}

// A viewed point gets the viewed section: its hint, and a bar that judges without a version.
TEST(TrackViewToolbar, AViewedPointsBarJudgesWithoutAVersion) {
  ToolbarScene s;
  const scene::ReconId id = s.app.append_node(scene::SceneNode::from_path("/data/four.zuvo", framed_cameras()));
  const std::string on_bench = focused_point(s.app, id, 4);
  // Gives up the focus but keeps the item on the bench. A focused item would be shown in place of
  // the selected point, and the second case needs its item still there.
  s.app.leave_focused_item();
  struct Case {
    std::uint32_t point;
    std::string hint;
  };
  // Point 6 was not put on the bench, so its hint offers a fresh edit; point 4 was, so its hint
  // names the existing item.
  for (const Case& c : {Case{6, "Tick Edit to work on this track."},
                        Case{4, "On the bench as " + on_bench + ". Tick Edit to open it."}}) {
    s.app.select_point(id, c.point);
    s.frame();
    s.frame();
    EXPECT_NE(s.find(c.hint), nullptr) << c.point;
    const widgets::Record* bar = s.find("##geometry_search_min_relative_zncc");
    ASSERT_NE(bar, nullptr) << c.point;
    EXPECT_TRUE(bar->enabled);
    EXPECT_EQ(bar->hover, track_view::body::VIEWED_BAR_HOVER);
    EXPECT_EQ(s.find("Fit"), nullptr) << "no toolbar for a viewed point";
  }
  const std::size_t versions = s.app.node(id)->history.versions.size();
  // A viewed point has no bench track to store a bar in, so the bar moves the app's own
  // thresholds, which are not part of a node's history.
  const double before = s.app.track_view_thresholds.geometry_search_min_relative_zncc;
  s.drag("##geometry_search_min_relative_zncc", -40.0f);
  EXPECT_LT(s.app.track_view_thresholds.geometry_search_min_relative_zncc, before);
  EXPECT_EQ(s.app.node(id)->history.versions.size(), versions);
}

// One drag of the geometry bar over many frames is one version; the bar then follows the track.
TEST(TrackViewToolbar, OneDragOfTheGeometryBarIsOneVersion) {
  ToolbarScene s;
  const scene::ReconId id = s.app.append_node(scene::SceneNode::from_path("/data/four.zuvo", framed_cameras()));
  const std::string label = focused_point(s.app, id, 4);
  s.frame();
  const std::size_t versions = s.app.node(id)->history.versions.size();
  const double before = s.app.bench_track(id, label)->thresholds.geometry_search_min_relative_zncc;
  // The drag passes through eight positions, yet the history may grow by one version and no more.
  s.drag("##geometry_search_min_relative_zncc", -40.0f);
  EXPECT_EQ(s.app.node(id)->history.versions.size(), versions + 1);
  const double after = s.app.bench_track(id, label)->thresholds.geometry_search_min_relative_zncc;
  EXPECT_LT(after, before);
  // Once the bar is let go, the body's working copy equals the track's value and is no longer
  // marked as in use.
  EXPECT_EQ(s.panels.track_body.body.thresholds.geometry_search_min_relative_zncc, after);
  EXPECT_FALSE(s.panels.track_body.body.thresholds_in_use);
}

// Whatever the trial commit refuses, Commit is disabled with the refusal's own text.
TEST(TrackViewToolbar, ATrackTheCommitWouldRefuseDisablesCommitWithItsSentence) {
  ToolbarScene s;
  const scene::ReconId id = s.app.append_node(scene::SceneNode::from_path("/data/four.zuvo", framed_cameras()));
  const std::string label = focused_point(s.app, id, 4);
  // A copy of the track cut down to a single observation, which the commit refuses. The copy is
  // kept whole when it is put on the bench, since the trial below needs it too.
  cb::EditableTrack lonely = *s.app.bench_track(id, label);
  lonely.observations.resize(1);
  replace_toolbar_track(s.app, id, label, lonely);
  const auto& version = s.app.node(id)->history.current_version();
  // Runs the same kind of commit against the version's edited reconstruction, so the expected text
  // comes from the refusal itself and not from a sentence repeated in the test.
  const auto trial = cb::commit(*version.edited, lonely);
  ASSERT_FALSE(trial.has_value());
  s.frame();
  const widgets::Record* commit = s.find("Commit");
  ASSERT_NE(commit, nullptr);
  EXPECT_FALSE(commit->enabled);
  EXPECT_EQ(commit->hover, trial.error().message());
}

// Requests belong to the item shown when they were made, even when the same frame moved the focus.
TEST(TrackViewToolbar, RequestsGoToTheShownItemAfterTheFocusMoved) {
  ToolbarScene s;
  const scene::ReconId id = s.app.append_node(scene::SceneNode::from_path("/data/four.zuvo", framed_cameras()));
  const std::string shown = focused_point(s.app, id, 4);
  const std::string other = focused_point(s.app, id, 5);
  // The focus is on the second item while the requests below name the first, so anything applied
  // by focus would land on the wrong track.
  ASSERT_EQ(s.app.focused_item_label(id), std::optional(other));
  TabContext ctx{s.app, s.viewport, s.panels, nullptr, std::nullopt, std::nullopt, {}, {}, std::nullopt, false,
                 std::nullopt, false, std::nullopt, false, orvane_progress::Progress::none(), nullptr, nullptr};
  track_view::body::TrackBodyResponse r;
  r.editable = true;
  cb::Thresholds bars;
  bars.max_shift_px = 4.5;
  r.apply_thresholds = bars;
  // The same response also changes the bars, so the new name must not keep them from reaching the
  // item that was shown.
  r.rename = std::pair(shown, std::string("kerb"));
  ctx.apply_bench_requests(id, shown, r);
  EXPECT_EQ(s.app.bench_track(id, "kerb")->thresholds.max_shift_px, 4.5) << "the renamed shown item took the bars";
  EXPECT_NE(s.app.bench_track(id, other)->thresholds.max_shift_px, 4.5);
  // A discarded item takes nothing more.
  track_view::body::TrackBodyResponse gone;
  gone.discard = "kerb";
  gone.duplicate = true;
  const std::size_t items = s.app.node(id)->history.current_version().bench->size();
  ctx.apply_bench_requests(id, "kerb", gone);
  // Two items become one. If the duplicate were carried out as well, the copy would make up for
  // the discarded item and the count would stay at two.
  EXPECT_EQ(s.app.node(id)->history.current_version().bench->size(), items - 1);
}

}  // namespace
}  // namespace vyo_explorer::dock
