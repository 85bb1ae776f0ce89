/*
 * Checks the bench steps that create clusters and tracks, add observations, and set, pin and paint
 * verdicts. The tests build small tracks by hand or from a small base reconstruction, run a step
 * and compare the new value, its report or the exact refusal text. Because a step returns a new
 * value, one starting track can serve several calls in a row without earlier calls affecting later
 * ones. Refusal wording is matched to the letter, so rewording a message breaks these tests.
 */
#include "orvane_core/bench/steps.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "orvane_core/bench/bench_test_support.hpp"

namespace orvane_core::bench {
namespace {

using testing::track_observation;

// Radius 6 over the 6 keypoint-frame units gives scale 1, so this seed starts with the identity
// shape unless a test overrides it.
ClusterSeed seed_at(Vec2d pixel) { return ClusterSeed::from_pixel(2, "IMG_0042", pixel, 6.0); }

TEST(CreateCluster, SeedsAndLabels) {
  struct Case {
    Vec2d pixel;
    Shape2 shape;
    std::string outcome;  // the label or the refusal
  };
  const double nan = std::nan("");
  // Halves round away from zero: 10.5 becomes 11 and -0.5 becomes -1. Huge finite pixels still
  // mint a label, clamped to the signed 64-bit ends, while NaN is refused. The shape {1,2},{2,4}
  // has determinant 4 - 4 = 0. The two diagonal shapes bracket the area limit: determinant 1e-10
  // is refused and 1e-8 is accepted.
  const std::vector<Case> cases{
      {{10.5, 3.49}, kIdentityShape, "IMG_0042@11,3"},
      {{-0.5, 2.5}, kIdentityShape, "IMG_0042@-1,3"},
      {{1e300, -1e300}, kIdentityShape, "IMG_0042@9223372036854775807,-9223372036854775808"},
      {{nan, 4.0}, kIdentityShape, "(NaN, 4) is not a pixel"},
      {{1.0, 1.0}, {{{1.0, 2.0}, {2.0, 4.0}}}, "the seed's affine shape spans no area, so it frames no patch"},
      {{1.0, 1.0}, {{{1e-5, 0.0}, {0.0, 1e-5}}}, "the seed's affine shape spans no area, so it frames no patch"},
      {{1.0, 1.0}, {{{1e-4, 0.0}, {0.0, 1e-4}}}, "IMG_0042@1,1"},
  };
  for (const Case& c : cases) {
    ClusterSeed seed = seed_at(c.pixel);
    seed.shape = c.shape;
    const auto r = create_cluster(Bench{}, seed);
    EXPECT_EQ(r ? r->second.label : r.error().message(), c.outcome);
  }
  ClusterSeed feature = seed_at({1, 1});
  feature.feature = 17;
  const auto [bench, report] = *create_cluster(Bench{}, feature);
  EXPECT_EQ(report.label, "IMG_0042#17");
  EXPECT_EQ(report.observation_count, 1u);
  // This refers into the bench bound above, which must therefore outlive it.
  const EditableTrack& t = *bench.get("IMG_0042#17");
  ASSERT_EQ(t.observations.size(), 1u);
  EXPECT_EQ(t.observations[0].provenance, Provenance(provenance::Descriptor{17}));
  EXPECT_TRUE(t.observations[0].pinned);
  EXPECT_EQ(t.observations[0].verdict, Verdict::In);
  EXPECT_EQ(t.observations[0].cluster->seed_shape, ClusterSeed::shape_from_radius_px(6.0));
  EXPECT_EQ(t.cluster_stage()->radius, 6.0);
  EXPECT_FALSE(t.observations[0].track);

  ClusterSeed wall = seed_at({1, 1});
  wall.label = "wall";
  Bench b = create_cluster(Bench{}, wall)->first;
  // The bench already holds "wall", so the second one gets a numbered label instead of a refusal.
  EXPECT_EQ(create_cluster(b, wall)->second.label, "wall (2)");
  // A label of blanks counts as given, so it is refused rather than replaced by a minted one.
  wall.label = "  ";
  EXPECT_EQ(create_cluster(b, wall).error().message(), "an item needs a label with something in it");
}

TEST(CreateTrack, FromPointsOfTheReconstruction) {
  reconstruction::EditedReconstruction edited(testing::small_base());
  const auto made = create_track(Bench{}, edited, 0, 9, std::nullopt);
  ASSERT_TRUE(made);
  const std::string hash = edited.base_content_hash()->content_xxh128.substr(0, 8);
  EXPECT_EQ(made->second.label, "pt3d_" + hash + "_0");
  EXPECT_EQ(made->second.observation_count, 3u);
  const EditableTrack& t = *made->first.get(made->second.label);
  // The origin keeps the caller's version serial 9 first, then the point index 0.
  EXPECT_EQ(t.origin, (TrackOrigin{9, 0}));
  const TrackStage& ts = *t.track_stage();
  EXPECT_EQ(ts.position, (Vec3{0, 0, 0}));
  EXPECT_FALSE(ts.at_infinity);
  EXPECT_EQ(ts.color, (std::array<std::uint8_t, 3>{10, 20, 30}));
  EXPECT_FALSE(ts.frame);  // zero half-vectors frame nothing
  EXPECT_EQ(t.observations[1].track->keypoint, (std::array<float, 2>{220, 240}));
  EXPECT_EQ(t.observations[0].track->zncc, 1.0);
  // The stored confidence byte is scaled to 0..1, so 128 reads as about 0.502.
  EXPECT_EQ(t.observations[1].track->zncc, 128.0 / 255.0);
  EXPECT_TRUE(t.observations[2].pinned);

  EXPECT_TRUE(create_track(Bench{}, edited, 3, 0, std::nullopt)->first.get("pt3d_" + hash + "_3")->track_stage()->at_infinity);
  // An added point does not belong to the hashed base, so its label carries only the index.
  const std::uint32_t added = *edited.add_point(edited.point(1)->to_record());
  EXPECT_EQ(create_track(Bench{}, edited, added, 0, std::nullopt)->second.label, fmt::format("point_{}", added));
  EXPECT_EQ(create_track(Bench{}, edited, 1, 0, std::string("mine"))->second.label, "mine");
  // The deletion has to follow the two uses of point 1 above. From here a deleted index and one
  // past the end give the same refusal.
  ASSERT_TRUE(edited.delete_point(1));
  EXPECT_EQ(create_track(Bench{}, edited, 1, 0, std::nullopt).error().message(), "no live point at index 1");
  EXPECT_EQ(create_track(Bench{}, edited, 99, 0, std::nullopt).error().message(), "no live point at index 99");
  EXPECT_EQ(create_track(Bench{}, edited, 0, 0, std::string("a\nb")).error().message(),
            "a label cannot hold a control character, and this one holds '\\n'");
}

TEST(AddObservation, TakesTheStageShapeAndStaysOut) {
  ClusterSeed seed = seed_at({5, 5});
  seed.shape = {{{2.0, 0.5}, {0.0, 3.0}}};
  // Copied by value, since the bench it comes from is a temporary that ends with this statement.
  const EditableTrack cluster = *create_cluster(Bench{}, seed)->first.get("IMG_0042@5,5");
  const auto [c2, rep] = *add_observation(cluster, {{7.0, 8.0}, 1, provenance::Pixel{}, std::nullopt});
  EXPECT_EQ(rep.observation, 1u);
  // With no shape in the request, the new observation takes the shape already used by the cluster,
  // not the identity.
  EXPECT_EQ(c2.observations[1].cluster->seed_shape, seed.shape);
  EXPECT_EQ(c2.observations[1].verdict, Verdict::Out);
  EXPECT_FALSE(c2.observations[1].pinned);
  EXPECT_FALSE(c2.observations[1].track);

  // A track stage without observations has no shape to borrow, so the identity is used. Both pixel
  // coordinates are exact in single precision, which lets the keypoint be compared with ==.
  EditableTrack track;
  track.stage = TrackStage{};
  const auto t2 = add_observation(track, {{7.25, 8.5}, 1, provenance::Sweep{}, std::nullopt})->first;
  EXPECT_EQ(t2.observations[0].track->keypoint, (std::array<float, 2>{7.25f, 8.5f}));
  EXPECT_EQ(t2.observations[0].cluster->seed_shape, kIdentityShape);
  EXPECT_EQ(add_observation(track, {{1.0, INFINITY}, 1, provenance::Pixel{}, std::nullopt}).error().message(),
            "(1, inf) is not a pixel");
}

TEST(SetVerdict, OneInPerImage) {
  EditableTrack t;
  t.stage = TrackStage{};
  t.observations = {track_observation(0, {1, 1}, 0.9, Verdict::In), track_observation(0, {2, 2}, 0.95),
                    track_observation(1, {3, 3}, 0.8, Verdict::In, true)};
  // Observation 1 has the better ZNCC, 0.95 against 0.9, yet a verdict set by hand never displaces
  // the one already in.
  EXPECT_EQ(set_verdict(t, 1, Verdict::In).error().message(), "image 0 already has observation 0 in; turn it out first");
  // Index 3 equals the count, the first value out of range.
  EXPECT_EQ(set_verdict(t, 3, Verdict::In).error().message(), "observation 3 is past the 3 observations of this track");
  const auto [t0, r0] = *set_verdict(t, 0, Verdict::In);
  EXPECT_TRUE(r0.changed);  // it was not pinned
  EXPECT_TRUE(t0.observations[0].pinned);
  // Observation 2 is already both in and pinned, so nothing changes.
  EXPECT_FALSE(set_verdict(t, 2, Verdict::In)->second.changed);
  const auto [t1, r1] = *set_verdict(t, 2, Verdict::Out);
  EXPECT_EQ(r1.was, Verdict::In);
  EXPECT_EQ(r1.is, Verdict::Out);
  EXPECT_TRUE(r1.changed);
}

TEST(Paint, BestFirstOneInPerImageAndPinsHold) {
  EditableTrack t;
  t.stage = TrackStage{};
  t.observations = {
      track_observation(0, {1, 1}, 0.80),                    // loses image 0 to the better 1
      track_observation(0, {1, 1}, 0.90),                    // in
      track_observation(1, {1, 1}, 0.85),                    // ties with 3, earlier wins
      track_observation(1, {1, 1}, 0.85),                    // out
      track_observation(2, {1, 1}, 0.99),                    // the pinned 5 holds image 2
      track_observation(2, {1, 1}, 0.10, Verdict::In, true),  // pinned: no proposal
      track_observation(3, {1, 1}, 0.60),                    // fails the ZNCC bar
      track_observation(3, {1, 1}),                          // unmeasured
  };
  // Greedy order: 4 (0.99) finds image 2 held by the pin, 1 (0.90) takes image 0, 2 (0.85) takes
  // image 1 ahead of its tie 3, and 0 (0.80) comes too late. Observation 6 misses the 0.7 default.
  const auto proposals = paint(t, {});
  using V = std::optional<Verdict>;
  EXPECT_EQ(proposals, (std::vector<V>{Verdict::Out, Verdict::In, Verdict::In, Verdict::Out, Verdict::Out,
                                       std::nullopt, Verdict::Out, std::nullopt}));
  const auto [painted, report] = apply_thresholds(t);
  // Only 1 and 2 flip. The other proposals are out for observations that were out already, so none
  // counts as turned out.
  EXPECT_EQ(report.turned_in, 2u);
  EXPECT_EQ(report.turned_out, 0u);
  EXPECT_EQ(report.pinned, 1u);
  EXPECT_EQ(report.unmeasured, 1u);
  EXPECT_TRUE(report.changed);
  // Freed, the pinned observation would lose image 2 to observation 4.
  const auto if_unpinned = verdicts_if_unpinned(t);
  // Its ZNCC of 0.10 is also below the 0.7 bar.
  EXPECT_EQ(if_unpinned[5], V(Verdict::Out));
  // Observation 4 is unpinned already, so the pin on 5 still holds image 2 against it.
  EXPECT_EQ(if_unpinned[4], V(Verdict::Out));
}

TEST(BarChecks, SwitchesAndFailures) {
  Thresholds th;
  Observation o = track_observation(0, {1, 1}, 0.9);
  o.track->seed_shift_px = 1.0;
  // An offset of 10 px exceeds the default limit of 3 px.
  o.track->projection_offset_px = 10.0;
  EXPECT_EQ(bar_checks(o, StageKind::Track, th)->projection_error, BarCheck::Fail);
  o.track->reprojection_error = 1.0;  // takes precedence over the projection offset
  EXPECT_EQ(bar_checks(o, StageKind::Track, th)->failed(), 0u);
  // Zero switches the projection bar off, whereas a zero shift limit below stays in force and
  // fails the 1 px shift.
  th.max_projection_error_px = 0.0;
  EXPECT_EQ(bar_checks(o, StageKind::Track, th)->projection_error, BarCheck::NotApplied);
  th.max_shift_px = 0.0;
  EXPECT_EQ(bar_checks(o, StageKind::Track, th)->shift, BarCheck::Fail);
  // A NaN ZNCC is still a reading and fails its bar; an absent one, as at the end, yields no
  // checks at all.
  o.track->zncc = std::nan("");
  EXPECT_EQ(bar_checks(o, StageKind::Track, th)->zncc, BarCheck::Fail);
  EXPECT_FALSE(bar_checks(o, StageKind::Cluster, th));
  o.track->zncc.reset();
  EXPECT_FALSE(bar_checks(o, StageKind::Track, th));
}

TEST(PinVerdicts, PinAndUnpin) {
  EditableTrack t;
  t.stage = TrackStage{};
  t.observations = {track_observation(0, {1, 1}, 0.9, Verdict::Out, true), track_observation(1, {1, 1}, 0.2)};
  // One bad index refuses the whole call, even though 0 is valid.
  const std::size_t bad[] = {0, 5};
  EXPECT_EQ(pin_verdicts(t, bad).error().message(), "observation 5 is past the 2 observations of this track");
  // The repeated 1 is counted once and 0 is pinned already, so only one pin is new.
  const std::size_t both[] = {1, 1, 0};
  const auto [pinned, pr] = *pin_verdicts(t, both);
  EXPECT_EQ(pr.pinned, 1u);
  EXPECT_TRUE(pr.changed);
  const std::size_t second[] = {1};
  // Observation 1 has no pin in t, so nothing is cleared, the bars do not run and the track comes
  // back equal.
  const auto [same, none] = *unpin_verdicts(t, second);
  EXPECT_FALSE(none.changed);
  EXPECT_EQ(same, t);
  const std::size_t first[] = {0};
  // Once freed, observation 0 is judged by its ZNCC: 0.9 passes 0.7 and no rival holds image 0, so
  // it turns in.
  const auto [freed, ur] = *unpin_verdicts(t, first);
  EXPECT_EQ(ur.unpinned, 1u);
  EXPECT_EQ(ur.turned_in, 1u);
  EXPECT_TRUE(ur.changed);
  EXPECT_EQ(freed.observations[0].verdict, Verdict::In);
  EXPECT_FALSE(freed.observations[0].pinned);
}

}  // namespace
}  // namespace orvane_core::bench
