/*
 * Runs the bench tools directly on a small scene and compares their replies, key lists and exact
 * sentences. Each test builds its own scene, so edits made in one do not reach another, but calls
 * within a test build on the state left by those before them. The scene has one item at each stage
 * and focuses the track, which lets a call without a track name reach "A" while "C" has to be
 * named. The commands leave out optional fields, hence the silenced warning.
 */
#include "vyo_explorer/mcp/bench/tools.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <numbers>

#include "orvane_core/bench/bench_test_support.hpp"
#include "vyo_explorer/background/test_model.hpp"

// The commands are written with designated initializers that leave the optional fields out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vyo_explorer::mcp::bench {
namespace {

namespace cb = orvane_core::bench;
using testing::Rows;

// Keys are returned in the order the object yields them, so comparing with a sorted list also
// checks the order.
std::vector<std::string> reply_keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.as_object()) out.push_back(k);
  return out;
}

// "small" (small_base: three cameras over z = 0) with "A", a track-stage track with a flat patch seen by
// all three, and "C", a cluster with one observation in image 1; "A" is focused.
struct ToolScene {
  testing::Viewer m;
  scene::ReconId id;
  ToolScene() {
    id = m.app.append_node(state::SceneNode::from_path("/data/small.zuvo", *cb::testing::small_base()));
    cb::EditableTrack a;
    cb::TrackStage stage;
    stage.position = cb::Vec3{0.0, 0.0, 0.0};
    cb::OrientedPatch frame;
    frame.half_extent = {0.1, 0.1};
    stage.frame = frame;
    // Having a stage is what makes "A" a track-stage item. "C" leaves it unset and is treated as a
    // cluster by the tools.
    a.stage = stage;
    cb::testing::SmallViews v;
    // Adds one observation for each camera's view of the origin, which gives "A" the indices 0 to
    // 2. They must start pinned, because the verdict test expects pinning all rows to change
    // nothing. The float casts are needed since braces do not allow narrowing from double.
    for (const auto& s : v.sightings_of({0.0, 0.0, 0.0}, 1.0))
      a.observations.push_back(cb::testing::track_observation(
          s.image, {float(s.pixel[0]), float(s.pixel[1])}, std::nullopt, cb::Verdict::In, true));
    cb::EditableTrack c;
    cb::Observation o;
    o.image = 1;
    o.cluster = cb::ClusterMeasurement::seed({320.0, 240.0}, cb::Shape2{{{2.0, 0.0}, {0.0, 1.0}}});
    c.observations.push_back(o);
    // Each put returns a pair whose first part is the bench with the item added, so the calls are
    // chained on that part and not on the first bench.
    const auto bench = cb::Bench{}.put("A", a).first.put("C", c).first;
    m.node(id).history.replace_current_bench(std::make_shared<const cb::Bench>(bench));
    // The focus has to come after the bench is installed, as there is no "A" to focus before that.
    EXPECT_EQ(m.app.focus_bench_item(id, "A"), std::nullopt);
    m.rows();
  }
};

// Works through sighting, spinning, resizing and tilting on the focused track, looking at the keys
// each tool adds to the shared ones.
TEST(BenchTools, PatchToolsAddTheirKeysSorted) {
  ToolScene s;
  auto& app = s.m.app;
  // The x of -40 lies outside the image and is moved to 0, while the y of 100 is kept. That gives
  // clamped true, the old pixel in clamped_from and (0.0, 100.0) in the report.
  const auto sight = sight_bench_observation(app, {.reconstruction_label = "small", .observation = 0, .pixel = {-40, 100}});
  ASSERT_TRUE(sight) << sight.error().sentence();
  EXPECT_EQ(reply_keys(*sight), (std::vector<std::string>{"changed", "clamped", "clamped_from", "cursor", "dirty", "item",
                                                    "label", "observation", "pixel", "reconstruction_label", "report",
                                                    "serial"}));
  EXPECT_TRUE(sight->as_object().at("changed").as_bool());
  EXPECT_TRUE(sight->as_object().at("clamped").as_bool());
  EXPECT_EQ(sight->as_object().at("clamped_from").as_array()[0].number_as_double(), -40.0);
  EXPECT_EQ(sight->as_object().at("pixel").as_array()[0].number_as_double(), 0.0);
  EXPECT_EQ(sight->as_object().at("item").as_string(), "A");
  EXPECT_TRUE(sight->as_object().at("report").as_string().starts_with("Moved observation 0 of A to (0.0, 100.0) in "));

  const auto spun = spin_bench_patch(app, {.reconstruction_label = "small", .degrees = 90});
  ASSERT_TRUE(spun) << spun.error().sentence();
  EXPECT_EQ(spun->as_object().at("degrees").number_as_double(), 90.0);
  EXPECT_TRUE(spun->as_object().at("report").as_string().starts_with("Spun A by 90.0 degrees (v"));
  // A turn of 0 degrees is a valid request that does nothing: the reply succeeds with changed
  // false and says why, where a wrong stage would be an error.
  const auto still = spin_bench_patch(app, {.reconstruction_label = "small", .degrees = 0});
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->as_object().at("changed").as_bool());
  EXPECT_EQ(still->as_object().at("report").as_string(), "Spun A: no effect, no turn was asked for");

  // Resizing by half length moves no particular edge, so moved_edge is present but null.
  const auto resized = resize_bench_patch(
      app, {.reconstruction_label = "small", .to = resize_target::HalfLength{.half_length = 0.2}});
  ASSERT_TRUE(resized);
  EXPECT_TRUE(resized->as_object().at("moved_edge").is_null());

  // The normal asked for lies along x, and the tilt is limited. A full tilt would give an x of
  // 1.0, while one held at 80 degrees gives sin 80, about 0.985, which is why 0.99 is the bound
  // checked below.
  const auto tilted = tilt_bench_patch(app, {.reconstruction_label = "small", .normal = {1.0, 0.0, 0.0}});
  ASSERT_TRUE(tilted) << tilted.error().sentence();
  const auto& normal = tilted->as_object().at("normal").as_array();
  EXPECT_LT(normal[0].number_as_double(), 0.99) << "the tilt stops short of the normal asked";
  EXPECT_NE(tilted->as_object().at("report").as_string().find(", stopped 80.0 degrees from "), std::string::npos);
}

// Pins down which error comes out when a tool meets an item of the wrong stage, no focus or an
// unknown name.
TEST(BenchTools, StagesAndFocusAreCheckedInOrder) {
  ToolScene s;
  auto& app = s.m.app;
  EXPECT_EQ(spin_bench_patch(app, {.reconstruction_label = "small", .track = "C", .degrees = 10}).error().sentence(),
            "C is at the cluster stage and that is a track-stage tool; use spin_bench_shape.");
  // No track is named, so the focused "A" is used and its stage is what gets refused. The cluster
  // tool then points to its track-stage counterpart.
  EXPECT_EQ(spin_bench_shape(app, {.reconstruction_label = "small", .observation = 0, .degrees = 10}).error().sentence(),
            "A is at the track stage and that is a cluster-stage tool; use spin_bench_patch.");
  // Tilting has no cluster counterpart to suggest, so its refusal is worded differently from that
  // of the two spin tools.
  EXPECT_EQ(tilt_bench_patch(app, {.reconstruction_label = "small", .track = "C", .normal = {0, 0, 1}}).error().sentence(),
            "Cannot edit that patch: that is a track-stage step and this track is a cluster");
  const auto turned = spin_bench_shape(app, {.reconstruction_label = "small", .track = "C", .observation = 0, .degrees = 90});
  ASSERT_TRUE(turned) << turned.error().sentence();
  EXPECT_TRUE(turned->as_object().at("report").as_string().starts_with("Spun observation 0 of C by 90.0 degrees (v"));

  // With the focus gone, a call that names no track has nothing to fall back on and must explain
  // how to get an item. Calls that name one still look it up on the bench.
  app.unfocus_bench_item();
  EXPECT_EQ(spin_bench_patch(app, {.reconstruction_label = "small", .degrees = 10}).error().sentence(),
            "No item on small's bench is focused. Name one with track, focus one with focus_bench_item, or put one on "
            "with create_bench_track or create_bench_cluster.");
  EXPECT_EQ(spin_bench_patch(app, {.reconstruction_label = "small", .track = "Z", .degrees = 10}).error().sentence(),
            "Nothing on the bench is called Z.");
  // The threshold tool also lists what is on the bench, so its sentence for the same unknown name
  // is longer than the one from the spin tool.
  EXPECT_EQ(apply_bench_track_thresholds(app, {.reconstruction_label = "small", .track = "Z"}).error().sentence(),
            "Nothing on the bench is called Z; on it: A, C.");
}

TEST(BenchTools, VerdictThresholdAndSelectionReplies) {
  ToolScene s;
  auto& app = s.m.app;
  // The verdict Set is refused for all rows together. This call must leave the observations as
  // they were for the steps below to hold.
  EXPECT_EQ(set_bench_track_verdict(app, {.reconstruction_label = "small",
                                          .rows = verdict_rows::All{},
                                          .verdict = verdict_action::Set{cb::Verdict::Out}})
                .error()
                .sentence(),
            "Set in or out one observation at a time.");
  // Only row 1 is set to out. The reply shows it pinned as well, although the command did not ask
  // for a pin.
  const auto out = set_bench_track_verdict(
      app, {.reconstruction_label = "small", .rows = verdict_rows::One{1}, .verdict = verdict_action::Set{cb::Verdict::Out}});
  ASSERT_TRUE(out) << out.error().sentence();
  EXPECT_EQ(out->as_object().at("verdict").as_string(), "out");
  EXPECT_TRUE(out->as_object().at("pinned").as_bool());
  // Row 1 was pinned by the step before and the others from the start, so nothing changes. The
  // reply still lists all three observations.
  const auto pinned = set_bench_track_verdict(
      app, {.reconstruction_label = "small", .rows = verdict_rows::All{}, .verdict = verdict_action::Pin{}});
  ASSERT_TRUE(pinned);
  EXPECT_FALSE(pinned->as_object().at("changed").as_bool());
  EXPECT_EQ(pinned->as_object().at("observations").as_array().size(), 3u);
  EXPECT_EQ(pinned->as_object().at("report").as_string(),
            "Left the verdicts pinned in A: no effect, every one of them is pinned already");

  // One threshold is changed and the reply is checked for all six, including one that must keep
  // its value of 6.0.
  ThresholdChange change;
  change.min_zncc = 0.5;
  const auto bars = apply_bench_track_thresholds(app, {.reconstruction_label = "small", .thresholds = change});
  ASSERT_TRUE(bars) << bars.error().sentence();
  const auto& t = bars->as_object().at("thresholds").as_object();
  EXPECT_EQ(t.size(), 6u);
  EXPECT_EQ(t.at("min_zncc").number_as_double(), 0.5);
  EXPECT_EQ(t.at("max_shift_px").number_as_double(), 6.0) << "the bars not named stay";

  // The input is unsorted and repeats 2 on purpose. Two observations remain, and the newest row
  // names them in ascending order, as 0, 2.
  const auto selected =
      select_bench_observations(app, {.reconstruction_label = "small", .observations = {2, 0, 2}});
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->as_object().at("selected_observations").as_array().size(), 2u);
  EXPECT_EQ(s.m.rows().back(), "selection: Selected observations 0, 2 of A");
}

}  // namespace
}  // namespace vyo_explorer::mcp::bench

#pragma GCC diagnostic pop
