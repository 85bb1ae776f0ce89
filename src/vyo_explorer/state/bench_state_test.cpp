/*
 * Checks how AppState clears, focuses, discards and seeds bench items, comparing both the
 * resulting state and the exact action-log rows. BenchScene loads a node, puts points on its bench
 * and hands the test a drained log. The tests then act on the app and look at the bench in the
 * history's current version. Viewer::rows() returns what was written since the last call, so a
 * test calls it once to throw away setup rows before the step it wants to judge.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state {
namespace {

namespace cb = orvane_core::bench;
using orvane_core::reconstruction::ZuvoReconstruction;
using testing::four_cameras;
using testing::Rows;
using testing::step_text;
using testing::Viewer;

// A node of four_cameras with the given points on its bench, in order; nothing focused afterwards.
struct BenchScene {
  Viewer m;
  ReconId id;
  std::vector<std::string> labels;
  // Takes r by value and moves it into the node, so a test can adjust the reconstruction first and
  // then pass it in. labels[i] belongs to the i-th point given, which lets a test name an item
  // without assuming what the bench calls it.
  explicit BenchScene(std::initializer_list<std::uint32_t> points, ZuvoReconstruction r = four_cameras()) {
    id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", std::move(r)));
    for (const std::uint32_t p : points) labels.push_back(*m.app.put_point_on_bench(id, p));
    // Focus and selected point are dropped before the rows are drained. In the other order, a row
    // written by dropping the focus would turn up in the test's first rows() call.
    m.app.set_focused_item(std::nullopt);
    m.app.selected_point.reset();
    m.rows();
  }
  const document::History& history() { return m.node(id).history; }
  // Looks the bench up again on each call. A step makes a new current version, so a reference kept
  // across a step would no longer stand for the current bench.
  const cb::Bench& bench() { return *history().current_version().bench; }
};

TEST(BenchState, ClearingWritesOneRowNamingTheCount) {
  struct Case {
    std::initializer_list<std::uint32_t> points;
    std::string row;
  };
  for (const Case& c : {Case{{}, "bench: Cleared the bench: no effect, nothing is on it"},
                        Case{{1}, "bench: Cleared the bench of 1 item"}, Case{{1, 2, 3}, "bench: Cleared the bench of 3 items"}}) {
    BenchScene s(c.points);
    // Counted after the setup, so the difference measured below belongs to the clear alone.
    const std::size_t versions = s.history().versions.size();
    ASSERT_EQ(s.m.app.clear_bench(s.id), std::nullopt);
    // Clearing an empty bench is not a refusal: it returns nullopt and writes a row. That row
    // carries no step text, since there is no new step to name.
    if (c.points.size() == 0) {
      EXPECT_EQ(s.m.rows(), Rows{c.row});
      EXPECT_EQ(s.history().versions.size(), versions) << "an empty bench pushes nothing";
    } else {
      EXPECT_EQ(s.m.rows(), Rows{c.row + " " + step_text(s.m.node(s.id))});
      EXPECT_EQ(s.bench().size(), 0u);
      // Three items go in one version, not three, so a single undo restores them all.
      EXPECT_EQ(s.history().versions.size(), versions + 1);
    }
  }
}

TEST(BenchState, ClearingTheFocusedItemSelectsItsOriginSilently) {
  BenchScene s({4, 5});
  ASSERT_EQ(s.m.app.focus_bench_item(s.id, s.labels[1]), std::nullopt);
  // Focusing had already selected the item's origin. With that reset, the point 5 found below can
  // only have been selected by the clear.
  s.m.app.selected_point.reset();
  s.m.rows();
  ASSERT_EQ(s.m.app.clear_bench(s.id), std::nullopt);
  EXPECT_FALSE(s.m.app.focused_item);
  EXPECT_EQ(s.m.app.selected_point, (PointRef{s.id, 5}));
  EXPECT_EQ(s.m.rows(), Rows{"bench: Cleared the bench of 2 items " + step_text(s.m.node(s.id))})
      << "no Selected point and no Stopped editing row";
  // Undo brings the bench back with it.
  ASSERT_EQ(s.m.app.undo(s.id), std::nullopt);
  EXPECT_EQ(s.bench().size(), 2u);
}

TEST(BenchState, FocusMovesTheRecentItemsAndResetsTheSelection) {
  BenchScene s({1, 2});
  auto& app = s.m.app;
  ASSERT_EQ(app.focus_bench_item(s.id, s.labels[0]), std::nullopt);
  ASSERT_EQ(app.focus_bench_item(s.id, s.labels[1]), std::nullopt);
  EXPECT_EQ(s.m.rows(), (Rows{"selection: Editing " + s.labels[0], "selection: Editing " + s.labels[1]}));
  EXPECT_EQ(app.selected_point, (PointRef{s.id, 2}));
  // Copied rather than referenced, because the next call is checked against the list as it stood
  // before it.
  const auto recent = app.recent_items;
  ASSERT_EQ(recent.size(), 2u);
  // The latest focus comes first: labels[1] was focused last, so it sits at index 0.
  EXPECT_EQ(recent[0].item, *s.bench().id(s.labels[1]));

  // The focused item again: only the no-effect row, the recent items untouched.
  ASSERT_EQ(app.focus_bench_item(s.id, s.labels[1]), std::nullopt);
  EXPECT_EQ(s.m.rows(), Rows{"selection: Editing " + s.labels[1] + ": no effect, it is being edited already"});
  EXPECT_EQ(app.recent_items, recent);

  // set_focused_item on the same item moves it to the front and keeps the selection.
  const std::size_t rows[] = {0};
  // A selection has to exist before the two claims can be told apart: setting the same item again
  // keeps it, while focusing another item drops it.
  ASSERT_EQ(app.select_bench_observations(s.id, s.labels[1], rows), std::nullopt);
  app.set_focused_item(app.focused_item);
  EXPECT_TRUE(app.bench_observation_selection);
  ASSERT_EQ(app.focus_bench_item(s.id, s.labels[0]), std::nullopt);
  EXPECT_FALSE(app.bench_observation_selection) << "another item resets the selection";
  EXPECT_EQ(app.most_recent_item(), (std::pair{s.id, s.labels[0]}));

  EXPECT_EQ(app.focus_bench_item(s.id, "nope"), "Nothing on the bench is called nope.");
  // Neither the reconstruction nor the label exists here, and the reconstruction is the one
  // reported, so it is checked first.
  EXPECT_EQ(app.focus_bench_item(ReconId{999999}, "nope"), "That reconstruction is no longer loaded.");

  s.m.rows();
  app.unfocus_bench_item();
  EXPECT_EQ(s.m.rows(), Rows{"selection: Stopped editing " + s.labels[0]});
  // Once the focus is gone, the selected point is the origin of the item that had it, which is
  // point 1 for labels[0].
  EXPECT_EQ(app.selected_point, (PointRef{s.id, 1}));
  app.unfocus_bench_item();
  EXPECT_EQ(s.m.rows(), Rows{"selection: Stopped editing: no effect, no item is being edited"});
}

// Several reasons to refuse can hold at once while the caller gets a single sentence, so the order
// of the checks decides which one is shown.
TEST(BenchState, RefusalsComeInTheirOrder) {
  ZuvoReconstruction sift = four_cameras();
  sift.point_set.observation_source = orvane_core::reconstruction::SiftFiles{};
  BenchScene s({}, sift);
  // Put an item straight into the version, as a .sift-file node cannot take one by an edit.
  {
    auto& h = s.m.node(s.id).history;
    cb::EditableTrack t;
    h.replace_current_bench(std::make_shared<const cb::Bench>(cb::Bench{}.put("A", t).first));
  }
  const std::string view_only =
      "Bench editing needs embedded patches, and four keeps its patches in .sift files (sift_files), so its bench is "
      "view-only. Convert it with Convert to Embedded Patches (the reconstruction's menu in the Scene panel, or "
      "convert_to_embedded_patches), then put the point on the bench again.";
  EXPECT_EQ(s.m.app.bench_step_target(s.id, "A").error(), view_only);
  EXPECT_EQ(s.m.app.set_bench_verdict(s.id, "A", 0, cb::Verdict::In), view_only);
  EXPECT_EQ(s.m.app.bench_step_target(ReconId{999999}, "A").error(), "That reconstruction is no longer loaded.");
  // This node keeps the default patches and gets past the view-only check, so here it is the
  // missing label that refuses.
  const ReconId plain = s.m.app.append_node(SceneNode::from_path("/data/plain.zuvo", four_cameras()));
  EXPECT_EQ(s.m.app.bench_step_target(plain, "A").error(), "Nothing on the bench is called A.");
  s.m.rows();
  // A .sift-file bench can still be cleared.
  EXPECT_EQ(s.m.app.clear_bench(s.id), std::nullopt);
  EXPECT_EQ(s.m.rows(), Rows{"bench: Cleared the bench of 1 item " + step_text(s.m.node(s.id))});

  auto gate = testing::hold_busy(s.m, s.id);
  const std::string busy = *s.m.app.busy_refusal(s.id);
  // The clear above has already taken A off the bench, so this also shows that busy is reported
  // before the label is looked up.
  EXPECT_EQ(s.m.app.bench_step_target(s.id, "A").error(), busy) << "busy comes before view-only";
  // Clearing is exempt from the view-only rule, but not from the busy one.
  EXPECT_EQ(s.m.app.clear_bench(s.id), busy);
  gate->store(true);
  s.m.land();
}

TEST(BenchState, StepsThatDropTheFocusedItemLeaveNoStoppedRow) {
  BenchScene s({1, 2});
  ASSERT_EQ(s.m.app.focus_bench_item(s.id, s.labels[0]), std::nullopt);
  s.m.rows();
  const auto target = *s.m.app.bench_step_target(s.id, s.labels[0]);
  // discard() builds a bench without the item and push_bench_step() makes it current. The focus
  // goes as part of that push, so the step's own row has to be the only one.
  s.m.app.push_bench_step(target.node_index, *target.bench->discard(s.labels[0]), "Discarded " + s.labels[0]);
  EXPECT_FALSE(s.m.app.focused_item);
  const auto rows = s.m.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "bench: Discarded " + s.labels[0] + " " + step_text(s.m.node(s.id)));
  // Checked apart from step_text, so the row must really show a step even if the helper returned
  // something without an arrow.
  EXPECT_NE(rows[0].find(" \u2192 "), std::string::npos);
}

TEST(BenchState, OriginsFollowTheHistoryAndForeignSerialsResolveNothing) {
  BenchScene s({3});
  auto& app = s.m.app;
  EXPECT_EQ(app.bench_item_from_point(s.id, 3), s.labels[0]);
  const SceneNode& n = s.m.node(s.id);
  cb::EditableTrack foreign = *s.bench().track(s.labels[0]);
  // Point 3 still exists in this node at this moment, so the nullopt below comes from the serial
  // and not from a missing point.
  foreign.origin = cb::TrackOrigin{999999, 3};
  EXPECT_EQ(AppState::resolved_origin(n, foreign), std::nullopt);
  ASSERT_EQ(app.delete_point(s.id, 3), std::nullopt);
  EXPECT_EQ(app.bench_item_from_point(s.id, 3), std::nullopt) << "a deleted origin resolves nothing";
  // Deleting the origin does not take the item off the bench: its id still leads to its label.
  EXPECT_EQ(AppState::item_label(app.nodes, s.id, *s.bench().id(s.labels[0])), s.labels[0]);
  EXPECT_EQ(AppState::item_label(app.nodes, ReconId{999999}, 1), "");
}

TEST(BenchState, SeedsClampPixelsAndReadFeaturesFromTheSiftFile) {
  orvane_sift_format::testing::TempDir dir;
  ZuvoReconstruction r = four_cameras();
  r.workspace_dir = dir.path();
  // Image name, workspace directory and file name have to agree: the features of im0.jpg are read
  // from im0.jpg.sift under the workspace directory.
  r.image_table.images[0].name = "im0.jpg";
  const auto data = orvane_sift_format::testing::sample_data(500, 4);
  ASSERT_TRUE(orvane_sift_format::write_sift(dir.path() / "im0.jpg.sift", data, 1));
  BenchScene s({}, r);
  auto& app = s.m.app;

  const auto inside = *app.seeded_at(s.id, 0, seed::Pixel{{10.0, 20.0}, 12.0});
  EXPECT_EQ(inside.pixel, (std::array{10.0, 20.0}));
  EXPECT_FALSE(inside.clamped_from);
  EXPECT_EQ(inside.shape, cb::ClusterSeed::shape_from_radius_px(12.0));
  const auto outside = *app.seeded_at(s.id, 0, seed::Affine{{-5.0, 900.0}, cb::kIdentityShape});
  // x = -5 moves to the edge at 0 and y = 900 comes back below 480. clamped_from keeps the pixel
  // that was asked for; it stayed empty for the inside seed, which needed no move.
  EXPECT_EQ(outside.pixel[0], 0.0);
  EXPECT_LT(outside.pixel[1], 480.0);
  EXPECT_EQ(outside.clamped_from, (std::array{-5.0, 900.0}));
  const auto beyond = *app.seeded_at(s.id, 99, seed::Pixel{{-5.0, 900.0}, std::nullopt});
  EXPECT_EQ(beyond.pixel, (std::array{-5.0, 900.0})) << "an image past the table is taken unclamped";
  EXPECT_FALSE(beyond.shape);

  const auto feature = *app.seeded_at(s.id, 0, seed::Feature{499});
  EXPECT_EQ(feature.feature, 499u);
  EXPECT_FALSE(feature.clamped_from);
  // Positions are stored as x, y pairs, so feature 499 is found at 2 * 499 = 998 and at 999.
  EXPECT_EQ(feature.pixel, (std::array{double(data.positions_xy.values[998]), double(data.positions_xy.values[999])}));
  ASSERT_TRUE(feature.shape);
  // Each feature has four shape values: for feature 499 they start at 4 * 499 = 1996, which is
  // [0][0], and end at 1999, which is [1][1].
  EXPECT_EQ((*feature.shape)[0][0], double(data.affine_shapes.values[4 * 499]));
  EXPECT_EQ((*feature.shape)[1][1], double(data.affine_shapes.values[4 * 499 + 3]));
  // Features count from 0, so with 500 of them 499 is the last and 500 the first to be refused.
  EXPECT_EQ(app.seeded_at(s.id, 0, seed::Feature{500}).error(),
            "im0.jpg has 500 .sift features; there is no feature 500.");
  EXPECT_EQ(app.seeded_at(s.id, 1, seed::Feature{0}).error(),
            "No .sift file could be read for shots/day1\\cam_b.jpg.");
}

}  // namespace
}  // namespace vyo_explorer::state
