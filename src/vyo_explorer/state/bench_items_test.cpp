/*
 * Exercises the whole-item bench operations through the app state: putting points on, renaming,
 * duplicating, splitting, discarding, committing and focusing. A test builds a scene around one
 * reconstruction, performs edits, and compares the returned label or refusal, the log rows and,
 * where it matters, the length of the node's version history. Reading the rows also drains them,
 * so a test reads and drops them before the step whose rows it wants to check. Tests about running
 * work hold a gated background job on the node and open the gate before landing it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvane_core/reconstruction/conversion.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state {
namespace {

namespace cb = orvane_core::bench;
namespace rc = orvane_core::reconstruction;
using testing::four_cameras;
using testing::Rows;
using testing::step_text;
using testing::Viewer;

// four_cameras with small square patches facing the cameras on every point.
rc::ZuvoReconstruction framed_cameras() {
  auto r = four_cameras();
  testing::give_small_patches(r);
  // The patches were written straight into the reconstruction, so the fields computed from its
  // contents have to follow before a node is made from it.
  r.rebuild_derived_fields();
  return r;
}

// A viewer with one added node, named "four" after the file in its path. The constructor drains
// the log, so a test's first read holds only rows of its own making.
struct ItemScene {
  Viewer m;
  ReconId id;
  explicit ItemScene(rc::ZuvoReconstruction r = four_cameras()) {
    id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", std::move(r)));
    m.rows();
  }
  const document::History& history() { return m.node(id).history; }
  // Looks up the version current at the call. Edits push new versions, so the tests call this
  // again after an edit instead of holding on to the reference.
  const cb::Bench& bench() { return *history().current_version().bench; }
  std::string id_of(std::uint32_t point) { return scene::point_id(m.node(id), point); }
};

// The first put creates the item, labels it with the point's id, focuses it and selects the point.
// A later put of the same point returns the same label and pushes no version.
TEST(BenchItems, APointGoesOnOnceAndAgainOnlyFocuses) {
  ItemScene s;
  auto& app = s.m.app;
  const std::string label = s.id_of(12);
  EXPECT_EQ(app.put_point_on_bench(s.id, 12), label);
  EXPECT_EQ(s.m.rows(), Rows{"bench: Put point 12 on the bench as " + label + " " + step_text(s.m.node(s.id))});
  EXPECT_EQ(app.focused_item_label(s.id), label);
  EXPECT_EQ(app.selected_point, (PointRef{s.id, 12}));
  const std::size_t versions = s.history().versions.size();

  app.unfocus_bench_item();
  // Dropped unread, so that the next comparison sees only what the second put writes.
  s.m.rows();
  EXPECT_EQ(app.put_point_on_bench(s.id, 12), label);
  EXPECT_EQ(s.m.rows(), Rows{"selection: Editing " + label});
  EXPECT_EQ(s.history().versions.size(), versions);
  // Asking for a different label is refused, not treated as a rename, because the point already
  // has an item.
  EXPECT_EQ(app.put_point_on_bench(s.id, 12, "B").error(),
            "Point 12 is on the bench already as " + label + ", so it cannot go on as B; rename " + label +
                " to call it B.");

  // A rename gave another item point 13's id: the new item takes it with " (2)".
  ASSERT_EQ(app.rename_bench_item(s.id, label, s.id_of(13)), std::nullopt);
  // A default label that is taken gets a suffix, so the put succeeds even though the plain id now
  // names another item.
  EXPECT_EQ(app.put_point_on_bench(s.id, 13), s.id_of(13) + " (2)");
  EXPECT_EQ(app.put_point_on_bench(ReconId{999999}, 1).error(), "That reconstruction is no longer loaded.");
  // rfind with position 0 matches only at the start, so the result 0 means the sentence has this
  // prefix; the detail after it is left open.
  EXPECT_EQ(app.put_point_on_bench(s.id, 9999).error().rfind("Cannot put that point on the bench: ", 0), 0u);
}

// The viewing thresholds go onto a new item only if they differ from the defaults, the point being
// put on is the selected one, and no item is focused. The first case meets all three conditions;
// each of the others breaks exactly one.
TEST(BenchItems, AViewedPointTakesItsBarsOnlyWhenTheyDifferAndNothingIsFocusedThere) {
  cb::Thresholds bars;
  bars.min_zncc = 0.8;
  struct Case {
    const char* what;
    bool change_bars, select, focus_other;
    bool carries;
  };
  for (const Case c : {Case{"changed bars", true, true, false, true}, Case{"default bars", false, true, false, false},
                       Case{"another point selected", true, false, false, false},
                       Case{"an item focused", true, true, true, false}}) {
    ItemScene s;
    auto& app = s.m.app;
    // The item the last case focuses. Putting it on focuses it too, so the focus is cleared for
    // the cases that need none.
    const std::string other = *app.put_point_on_bench(s.id, 2);
    app.unfocus_bench_item();
    if (c.change_bars) app.track_view_thresholds = bars;
    // Point 4 is the one put on below; selecting 5 makes the case where another point is selected.
    app.select_point(s.id, c.select ? 4 : 5);
    // Focus holds the item's bench id, not its label, which is why the label is looked up first.
    if (c.focus_other) app.set_focused_item(FocusedItem{s.id, *s.bench().id(other)});
    s.m.rows();
    const auto label = *app.put_point_on_bench(s.id, 4);
    const auto rows = s.m.rows();
    ASSERT_EQ(rows.size(), 1u) << c.what;
    const std::string head = "bench: Put point 4 on the bench as " + label;
    // The threshold 0.8 set above appears in the row as a percentage.
    const std::string tail = c.carries ? ", with min ZNCC 80%" : "";
    EXPECT_EQ(rows[0], head + tail + " " + step_text(s.m.node(s.id))) << c.what;
    EXPECT_EQ(s.bench().track(label)->thresholds, c.carries ? bars : cb::Thresholds{}) << c.what;
  }
}

TEST(BenchItems, AFramelessItemIsRebuiltOnceItsPointCarriesAFrameKeepingItsJudgement) {
  ItemScene s(framed_cameras());
  auto& app = s.m.app;
  const std::string label = *app.put_point_on_bench(s.id, 5);
  // Held on to so that the rebuilt frame can be compared with it after the bench's item has been
  // replaced.
  const cb::SharedTrack framed = s.bench().track(label);
  ASSERT_TRUE(framed->track_stage() && framed->track_stage()->frame);
  // As the item stood when put on before the point had a frame: no frame, judged by hand.
  cb::EditableTrack bare = *framed;
  // Three changes with two purposes: the missing frame is what triggers the rebuild, while the
  // verdict and the shift limit differ from a fresh item's so that losing them in the rebuild
  // would show.
  bare.track_stage()->frame.reset();
  bare.observations[1].verdict = cb::Verdict::Out;
  bare.thresholds.max_shift_px = 2.0;
  s.m.node(s.id).history.replace_current_bench(
      std::make_shared<const cb::Bench>(*s.bench().replace(label, bare)));
  const auto item = s.bench().id(label);
  // A copy has no origin point, so putting the point on again could reach the original but not the
  // copy. Hence the refusal, which names the step to take first.
  EXPECT_EQ(app.duplicate_bench_item(s.id, label).error(),
            label + " has no patch frame yet, and a copy of it would never get one. Put point 5 on the bench again to "
                    "give " + label + " the frame the point now carries, then duplicate it.");
  s.m.rows();

  // The same call that usually only focuses now writes a version, because the item lacks a frame
  // and its point has one.
  EXPECT_EQ(app.put_point_on_bench(s.id, 5), label);
  EXPECT_EQ(s.m.rows(), Rows{"bench: Rebuilt " + label + " from point 5, which now carries a patch frame " +
                             step_text(s.m.node(s.id))});
  const auto rebuilt = s.bench().track(label);
  // Focus refers to items by id, so a rebuild under a new id would leave such references pointing
  // at nothing.
  EXPECT_EQ(s.bench().id(label), item) << "the item keeps its place and identity";
  EXPECT_EQ(rebuilt->track_stage()->frame, framed->track_stage()->frame);
  EXPECT_EQ(rebuilt->observations[1].verdict, cb::Verdict::Out);
  EXPECT_EQ(rebuilt->thresholds.max_shift_px, 2.0);
  // With its frame it is only focused.
  const std::size_t versions = s.history().versions.size();
  // With the frame in place the rebuild condition no longer holds, and repeated puts stop adding
  // versions.
  EXPECT_EQ(app.put_point_on_bench(s.id, 5), label);
  EXPECT_EQ(s.history().versions.size(), versions);
}

TEST(BenchItems, RenameDuplicateAndSplitWriteTheirRows) {
  ItemScene s(framed_cameras());
  auto& app = s.m.app;
  const std::string label = *app.put_point_on_bench(s.id, 3);
  s.m.rows();
  // A lambda because the step text follows the node's current version and has to be made afresh
  // after each edit.
  const auto serials = [&] { return " " + step_text(s.m.node(s.id)); };

  ASSERT_EQ(app.rename_bench_item(s.id, label, "A"), std::nullopt);
  EXPECT_EQ(s.m.rows(), Rows{"bench: Renamed " + label + " to A on the bench" + serials()});
  EXPECT_EQ(app.focused_item_label(s.id), "A") << "the item keeps its identity";
  const std::size_t versions = s.history().versions.size();
  // Renaming to the present name succeeds with a row but no version, so undo gains no empty step.
  ASSERT_EQ(app.rename_bench_item(s.id, "A", "A"), std::nullopt);
  EXPECT_EQ(s.m.rows(), Rows{"bench: Renamed A on the bench: no effect, it is called A already"});
  EXPECT_EQ(s.history().versions.size(), versions);
  EXPECT_EQ(app.rename_bench_item(s.id, "Z", "Y"), "Nothing on the bench is called Z.");

  EXPECT_EQ(app.duplicate_bench_item(s.id, "A"), "A copy");
  // The name "A copy" is taken by now, so the second copy gets a number. Duplicating also moves
  // the focus to the new copy.
  EXPECT_EQ(app.duplicate_bench_item(s.id, "A"), "A copy (2)");
  EXPECT_EQ(app.focused_item_label(s.id), "A copy (2)");
  EXPECT_FALSE(s.bench().track("A copy")->origin);
  // Unlike put and duplicate, a rename onto a taken label is refused, not made unique.
  EXPECT_EQ(app.rename_bench_item(s.id, "A", "A copy").value().rfind("Cannot rename that item: ", 0), 0u);
  s.m.rows();

  ASSERT_EQ(app.focus_bench_item(s.id, "A"), std::nullopt);
  // Observations are selected by index. The split below removes rows 0 and 2, after which these
  // indices would mean other observations, so the selection has to go.
  const std::size_t picked[] = {1, 2};
  ASSERT_EQ(app.select_bench_observations(s.id, "A", picked), std::nullopt);
  s.m.rows();
  const std::size_t split_off[] = {0, 2};
  const auto split = app.split_bench_track(s.id, "A", split_off);
  EXPECT_EQ(split, "A-split") << (split ? "" : split.error());
  EXPECT_EQ(s.m.rows(), Rows{"bench: Split 2 observations off A as A-split" + serials()});
  EXPECT_FALSE(app.bench_observation_selection) << "the rows moved";
  EXPECT_EQ(app.focused_item_label(s.id), "A-split");
  // The track had four observations; two went to A-split and two stay.
  EXPECT_EQ(s.bench().track("A")->observations.size(), 2u);
  // The split-off part starts at the cluster stage, whatever the stage of the track it came from.
  EXPECT_EQ(s.bench().track("A-split")->stage_kind(), cb::StageKind::Cluster);
  // These are all the observations A has left. Taking them would empty it, so the split is
  // refused.
  const std::size_t everything[] = {0, 1};
  EXPECT_EQ(app.split_bench_track(s.id, "A", everything).error().rfind("Cannot split that track: ", 0), 0u);
}

TEST(BenchItems, DiscardingTheFocusedItemSelectsItsOriginAndUndoBringsItBackUnfocused) {
  ItemScene s;
  auto& app = s.m.app;
  const std::string label = *app.put_point_on_bench(s.id, 7);
  // Cleared so that the selection checked below can only come from the discard.
  app.selected_point.reset();
  s.m.rows();
  ASSERT_EQ(app.discard_bench_item(s.id, label), std::nullopt);
  EXPECT_EQ(s.m.rows(), Rows{"bench: Discarded " + label + " from the bench " + step_text(s.m.node(s.id))});
  EXPECT_FALSE(app.focused_item);
  EXPECT_EQ(app.selected_point, (PointRef{s.id, 7}));
  // Undo restores the bench's contents but not the focus, so the item is back without being
  // edited.
  ASSERT_EQ(app.undo(s.id), std::nullopt);
  EXPECT_TRUE(s.bench().track(label));
  EXPECT_FALSE(app.focused_item);
  EXPECT_EQ(app.discard_bench_item(s.id, "nope").value().rfind("Cannot discard that item: ", 0), 0u);
}

TEST(BenchItems, CommittingWritesOnceThenHasNoEffect) {
  ItemScene s;
  auto& app = s.m.app;
  const std::string label = *app.put_point_on_bench(s.id, 6);
  // Observation 0 is pinned and then set Out, so the commit leaves it behind: the row counts 3
  // observations out of four.
  const std::size_t one[] = {0};
  ASSERT_EQ(app.pin_bench_verdicts(s.id, label, one), std::nullopt);
  ASSERT_EQ(app.set_bench_verdict(s.id, label, 0, cb::Verdict::Out), std::nullopt);
  s.m.rows();
  const auto first = app.commit_bench_track(s.id, label);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->replaced, 6u);
  const auto rows = s.m.rows();
  // Only the first row is compared; the count shows that the commit writes one more.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "bench: Committed track: 3 observations in four, replacing point 6 " + step_text(s.m.node(s.id)));
  EXPECT_EQ(app.selected_point, (PointRef{s.id, first->point}));
  EXPECT_TRUE(s.bench().track(label)) << "the item stays on the bench";

  const std::size_t versions = s.history().versions.size();
  const auto second = app.commit_bench_track(s.id, label);
  ASSERT_TRUE(second) << second.error();
  // With the same track already in the point, nothing is replaced, the outcome names that point
  // and changed is false.
  EXPECT_EQ(*second, (CommitOutcome{std::nullopt, first->point, false}));
  EXPECT_EQ(s.m.rows().at(0),
            fmt::format("bench: Committed {}: no effect, point {} already holds this track", label, first->point));
  EXPECT_EQ(s.history().versions.size(), versions);
  EXPECT_EQ(app.commit_bench_track(s.id, "nope").error(), "Nothing on the bench is called nope.");
}

TEST(BenchItems, BusyNodesRefuseEveryEditButTheLabelRefusalAndTheFocusingPut) {
  ItemScene s;
  auto& app = s.m.app;
  const std::string label = *app.put_point_on_bench(s.id, 3);
  // The job keeps the node busy until the gate is set to true.
  auto gate = testing::hold_busy(s.m, s.id);
  const std::string busy = *app.busy_refusal(s.id);
  EXPECT_EQ(app.put_point_on_bench(s.id, 4).error(), busy);
  // Point 3 is on the bench already, so this put only focuses and needs no version; being busy
  // does not matter to it.
  EXPECT_EQ(app.put_point_on_bench(s.id, 3), label);
  // The label refusal is decided before the busy check, so waiting for the job would not change
  // this answer.
  EXPECT_NE(app.put_point_on_bench(s.id, 3, "B").error(), busy);
  EXPECT_EQ(app.rename_bench_item(s.id, label, "B"), busy);
  EXPECT_EQ(app.duplicate_bench_item(s.id, label).error(), busy);
  EXPECT_EQ(app.discard_bench_item(s.id, label), busy);
  const std::size_t one[] = {0};
  EXPECT_EQ(app.split_bench_track(s.id, label, one).error(), busy);
  EXPECT_EQ(app.commit_bench_track(s.id, label).error(), busy);
  // The gate opens before landing, since the job cannot end while it is shut.
  gate->store(true);
  s.m.land();
}

// A bench job lands onto the bench current at its end and pushes nothing for an item that went meanwhile,
// so the item edits go on while one runs on the node; any other task still holds them off.
TEST(BenchItems, ItemEditsRunWhileABenchJobRunsOnTheNode) {
  for (const auto* job : {&background::operations::FIT_TRACK, &background::operations::SET_TRACK_STAGE,
                          &background::operations::GEOMETRY_SEARCH}) {
    SCOPED_TRACE(job->name);
    ItemScene s(framed_cameras());
    auto& app = s.m.app;
    const std::string label = *app.put_point_on_bench(s.id, 3);
    auto gate = testing::hold_busy(s.m, s.id, *job);
    // The node still counts as busy in general; the item edits below are let through in spite of
    // it.
    ASSERT_TRUE(app.busy_refusal(s.id));
    const auto other = app.put_point_on_bench(s.id, 4);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(app.rename_bench_item(s.id, label, "B"), std::nullopt);
    const auto copy = app.duplicate_bench_item(s.id, "B");
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(app.discard_bench_item(s.id, *copy), std::nullopt);
    // A split or a commit changes an item the job may replace whole when it lands: both wait for it.
    const std::size_t one[] = {0};
    const auto split = app.split_bench_track(s.id, "B", one);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error(), *app.busy_refusal(s.id));
    const auto committed = app.commit_bench_track(s.id, *other);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), *app.busy_refusal(s.id));
    // Both refused operations left their items in place.
    EXPECT_TRUE(s.bench().track("B") && s.bench().track(*other));
    gate->store(true);
    s.m.land();
    // The same calls succeed once the job has landed, so only the job was holding them off.
    EXPECT_TRUE(app.split_bench_track(s.id, "B", one));
    EXPECT_TRUE(app.commit_bench_track(s.id, *other));
  }
}

TEST(BenchItems, TheSceneTreeAndTheEditSwitchFocusItems) {
  ItemScene s;
  auto& app = s.m.app;
  const std::string label = *app.put_point_on_bench(s.id, 3);
  app.unfocus_bench_item();
  app.selected_point.reset();
  s.m.rows();
  // The bench holds one item, at row 0, so row 1 is just past the end.
  app.edit_bench_item_at(s.id, 1);
  EXPECT_TRUE(s.m.rows().empty()) << "a row past the end does nothing";
  app.edit_bench_item_at(s.id, 0);
  EXPECT_EQ(app.focused_item_label(s.id), label);
  const auto rows = s.m.rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], "selection: Editing " + label);
  // Activating the item already in focus must not log "Editing" a second time; other rows are
  // allowed.
  app.edit_bench_item_at(s.id, 0);
  for (const std::string& r : s.m.rows()) EXPECT_EQ(r.find("Editing"), std::string::npos) << r;

  // The Edit switch: off leaves the item, on again focuses the most recent one.
  ASSERT_EQ(app.set_editing(s.id, false), std::nullopt);
  EXPECT_FALSE(app.focused_item);
  // With a point selected, switching on would put that point on the bench, so the selection is
  // cleared to reach the most recent item instead.
  app.selected_point.reset();
  ASSERT_EQ(app.set_editing(s.id, true), std::nullopt);
  EXPECT_EQ(app.focused_item_label(s.id), label);
  // On with a selected point puts it on.
  app.select_point(s.id, 8);
  ASSERT_EQ(app.set_editing(s.id, true), std::nullopt);
  EXPECT_EQ(app.focused_item_label(s.id), s.id_of(8));

  // A new scene with nothing on its bench and nothing selected, which leaves the switch no item to
  // focus and no point to put on.
  ItemScene empty;
  EXPECT_EQ(empty.m.app.set_editing(empty.id, true),
            "Nothing to edit: select a point, double-click an item in the Scene tree's Bench groups, or right-click a "
            "pixel in Image Detail and choose \"Start cluster on the bench here\".");
}

}  // namespace
}  // namespace vyo_explorer::state
