/*
 * Tests splitting, duplicating and stage changes on small hand-built tracks. One builder gives a
 * cluster-stage track with five seeds, the other a track-stage track with a framed patch. Each
 * test puts a track on a bench or hands it straight to the stage functions, then compares what
 * comes back with values worked out by hand. Refusals are checked mostly by their full message, so
 * rewording a message in the code breaks tests here.
 */
#include "orvane_core/bench/split.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "orvane_core/bench/bench_test_support.hpp"

namespace orvane_core::bench {
namespace {

namespace rc = orvane_core::reconstruction;
using testing::track_observation;

// Even images are in and odd ones out, only observation 3 is pinned, and the reference is
// observation 2. That lets a test tell from an observation's fields where it ended up after
// indexes shift.
EditableTrack five_seeds() {
  EditableTrack t;
  for (std::uint32_t i = 0; i < 5; ++i) {
    Observation o;
    o.image = i;
    o.verdict = i % 2 ? Verdict::Out : Verdict::In;
    o.pinned = i == 3;
    o.cluster = ClusterMeasurement::seed({double(i), 0.0}, kIdentityShape);
    t.observations.push_back(o);
  }
  t.cluster_stage()->reference = 2;
  t.cluster_stage()->cut_template = ClusterTemplate{2, 1, {0, 1, 2, 3}};
  t.origin = TrackOrigin{1, 0};
  return t;
}

// A patch on z = 0 facing the three cameras above it.
EditableTrack patch_track(std::vector<Observation> observations) {
  EditableTrack t;
  TrackStage ts;
  ts.position = Vec3{0, 0, 0};
  ts.frame = OrientedPatch::from_center_normal({0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0.1, 0.1});
  t.stage = ts;
  t.observations = std::move(observations);
  t.origin = TrackOrigin{1, 0};
  return t;
}

TEST(Split, MovesTheNamedObservationsAndMintsTheLabel) {
  const rc::EditedReconstruction edited(testing::small_base());
  const Bench bench = Bench{}.put("wall", five_seeds()).first;
  // Out of order and with a repeat: index 2 counts once, so two observations move, and they arrive
  // in track order, image 0 before image 2.
  const std::size_t named[] = {2, 2, 0};
  const auto [b1, r1] = *split(bench, edited, "wall", named);
  EXPECT_EQ(r1.label, "wall-split");
  EXPECT_EQ(r1.moved, 2u);
  EXPECT_EQ(r1.kept, 3u);
  const EditableTrack& second = *b1.get("wall-split");
  EXPECT_EQ(second.observations[0].image, 0u);
  EXPECT_EQ(second.observations[1].image, 2u);
  EXPECT_FALSE(second.origin);
  EXPECT_EQ(second.cluster_stage()->reference, 1u);  // the reference went with observation 2
  EXPECT_FALSE(second.cluster_stage()->cut_template);
  const EditableTrack& first = *b1.get("wall");
  EXPECT_EQ(first.origin, (TrackOrigin{1, 0}));
  EXPECT_EQ(first.cluster_stage()->reference, 0u);
  // Observations 1, 3 and 4 stay, so the pinned observation 3 is now at index 1.
  EXPECT_TRUE(first.observations[1].pinned);
  EXPECT_EQ(b1.id("wall"), bench.id("wall"));
  // The label `wall-split` is already taken on `b1`, so the second split gets a numbered one.
  EXPECT_EQ(split(b1, edited, "wall", std::vector<std::size_t>{0})->second.label, "wall-split (2)");
}

TEST(Split, Refusals) {
  const rc::EditedReconstruction edited(testing::small_base());
  EditableTrack three = five_seeds();
  three.observations.resize(3);
  const Bench bench = Bench{}.put("wall", five_seeds()).first.put("three", three).first;
  struct Case {
    std::string label;
    std::vector<std::size_t> named;
    std::string message;
  };
  // The third case expects 5 to be named although 9 comes first in the list. The fourth names four
  // indexes but only three distinct ones, which is still the whole track.
  const std::vector<Case> cases{
      {"door", {0}, "no track on the bench is called `door`"},
      {"wall", {}, "splitting off no observations would make an empty track"},
      {"wall", {9, 5}, "observation 5 is past the 5 observations of this track"},
      {"three", {0, 1, 1, 2}, "splitting off all 3 observations would leave an empty track"},
  };
  for (const Case& c : cases) EXPECT_EQ(split(bench, edited, c.label, c.named).error().message(), c.message);
}

TEST(Split, ATrackStageSecondTrackGoesDownToTheClusterStage) {
  const rc::EditedReconstruction edited(testing::small_base());
  const EditableTrack t = patch_track({track_observation(0, {320, 240}, 0.9, Verdict::In),
                                       track_observation(1, {220, 240}, 0.9, Verdict::In),
                                       track_observation(2, {320, 340}, 0.9, Verdict::In)});
  const Bench bench = Bench{}.put("roof", t).first;
  // The item left behind keeps one observation and must keep its track stage untouched; only the
  // new item changes stage.
  const auto [b, r] = *split(bench, edited, "roof", std::vector<std::size_t>{1, 2});
  EXPECT_EQ(*b.get("roof")->track_stage(), *t.track_stage());
  const EditableTrack& second = *b.get(r.label);
  ASSERT_EQ(second.stage_kind(), StageKind::Cluster);
  for (const Observation& o : second.observations) {
    ASSERT_TRUE(o.cluster);
    EXPECT_FALSE(o.track);
  }
}

TEST(Downgrade, ReseedsAtTheProjectedShape) {
  const rc::EditedReconstruction edited(testing::small_base());
  // Observation 1 sits where camera 0 sees the patch head on: its shape is largest.
  const EditableTrack t = patch_track({track_observation(1, {220, 240}, 0.9, Verdict::Out),
                                       track_observation(0, {320, 240}, 0.9, Verdict::In),
                                       track_observation(2, {320, 340}, 0.9, Verdict::In), Observation{}});
  // Observation 0 is out and observation 3 has no site, so the reference has to come from
  // observations 1 and 2.
  const auto [down, report] = *downgrade_to_cluster(t, edited);
  EXPECT_EQ(report.reference, 1u);
  EXPECT_EQ(report.detail(), ", cut around observation 1");
  EXPECT_EQ(down.cluster_stage()->radius, 6.0);
  const ClusterMeasurement& m = *down.observations[1].cluster;
  EXPECT_EQ(m.seed_position, (Vec2d{320, 240}));
  // 0.1 world units at depth 5 under f 500 are 10 px; over 6 keypoint-frame units, and v turned over.
  EXPECT_NEAR(m.seed_shape[0][0], 10.0 / 6.0, 1e-4);
  EXPECT_NEAR(m.seed_shape[1][1], 10.0 / 6.0, 1e-4);
  EXPECT_NEAR(m.seed_shape[0][1], 0.0, 1e-6);
  EXPECT_FALSE(down.observations[1].track);
  EXPECT_EQ(down.observations[3], Observation{});  // no site: kept as it was
  EXPECT_EQ(down.origin, t.origin);

  // Each copy lacks one thing the downgrade needs, and the precondition check must give the same
  // refusal for the missing frame as the downgrade itself.
  EditableTrack unframed = t;
  unframed.track_stage()->frame.reset();
  EXPECT_EQ(downgrade_to_cluster(unframed, edited).error().kind, StageError::Kind::NoFrame);
  EXPECT_EQ(set_stage_preconditions(unframed, StageKind::Cluster)->kind, StageError::Kind::NoFrame);
  EditableTrack nowhere = t;
  nowhere.track_stage()->position.reset();
  EXPECT_EQ(downgrade_to_cluster(nowhere, edited).error().message(),
            "the track carries no position, so its frame stands nowhere");
  // A default track is at the cluster stage, so asking for that stage is no change: no refusal,
  // and an empty detail.
  EditableTrack lone;
  lone.observations.push_back(Observation{});
  lone.observations[0].verdict = Verdict::In;
  EXPECT_EQ(set_stage_preconditions(lone, StageKind::Track)->message(),
            "1 observations are in, and the track stage needs two or more");
  EXPECT_FALSE(set_stage_preconditions(lone, StageKind::Cluster));
  EXPECT_EQ(downgrade_to_cluster(lone, edited)->second.detail(), "");
}

TEST(Duplicate, CopiesWithoutTheOrigin) {
  Bench bench = Bench{}.put("wall", five_seeds()).first;
  const auto [b1, r1] = *duplicate(bench, "wall");
  EXPECT_EQ(r1.label, "wall copy");
  EXPECT_EQ(r1.from, "wall");
  EXPECT_EQ(r1.observation_count, 5u);
  // Whole-track equality also covers the pins, the reference and the cut template, so the origin
  // is the one thing a copy may lose.
  EditableTrack expected = five_seeds();
  expected.origin.reset();
  EXPECT_EQ(*b1.get("wall copy"), expected);
  EXPECT_EQ(duplicate(b1, "wall")->second.label, "wall copy (2)");
  EXPECT_EQ(duplicate(b1, "door").error().message(), "nothing on the bench is called `door`");
}

}  // namespace
}  // namespace orvane_core::bench
