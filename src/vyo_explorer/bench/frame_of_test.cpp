/*
 * Checks with_frame_of on hand-built tracks: first a table of base and framed observation pairs,
 * then a framed track longer than the base. The table is laid out as two parallel lists and merged
 * in a single call, so each case is judged at its own position in the result. The same call also
 * shows which track the thresholds, stage and origin come from.
 */
#include "vyo_explorer/bench/frame_of.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "orvane_core/bench/bench_test_support.hpp"

namespace vyo_explorer::bench {
namespace {

namespace cb = orvane_core::bench;
using cb::testing::track_observation;

cb::Observation with_provenance(cb::Observation o, cb::Provenance p) {
  o.provenance = p;
  return o;
}

TEST(BenchFrameOf, ObservationsKeepTheirJudgementOnlyWhereTheSightingIsTheSame) {
  // Base observations carry verdict In and a pin; framed ones carry a ZNCC that marks them as framed's.
  struct Case {
    // Printed when the comparison fails, to name the case, since the loop shares one assertion.
    const char* what;
    cb::Observation base;
    // Empty when the framed track has no observation at this position.
    std::optional<cb::Observation> framed;
    bool takes_framed;
  };
  // The base has no ZNCC and the framed observations have 0.9, so an output value of 0.9 can only
  // have come from the framed side.
  const cb::Observation plain_base = track_observation(0, {10.f, 20.f}, std::nullopt, cb::Verdict::In, true);
  cb::Observation unread = plain_base;
  unread.track.reset();
  cb::Observation no_keypoint = plain_base;
  no_keypoint.track->keypoint.reset();
  const std::vector<Case> cases{
      {"same keypoint", plain_base, track_observation(0, {10.f, 20.f}, 0.9), true},
      {"moved keypoint", plain_base, track_observation(0, {10.f, 20.5f}, 0.9), false},
      {"framed unread", plain_base, [] {
         auto o = track_observation(0, {10.f, 20.f}, 0.9);
         o.track.reset();
         return o;
       }(), false},
      {"other image", plain_base, track_observation(1, {10.f, 20.f}, 0.9), false},
      {"base unread", unread, track_observation(0, {3.f, 4.f}, 0.9), true},
      {"base without keypoint", no_keypoint, track_observation(0, {3.f, 4.f}, 0.9), true},
      {"same point", with_provenance(plain_base, cb::provenance::Point{4}),
       with_provenance(track_observation(0, {10.f, 20.f}, 0.9), cb::provenance::Point{4}), true},
      {"other point", with_provenance(plain_base, cb::provenance::Point{4}),
       with_provenance(track_observation(0, {10.f, 20.f}, 0.9), cb::provenance::Point{5}), false},
      {"other kind", with_provenance(plain_base, cb::provenance::Descriptor{4}),
       with_provenance(track_observation(0, {10.f, 20.f}, 0.9), cb::provenance::Search{4}), false},
      {"same search", with_provenance(plain_base, cb::provenance::Search{12}),
       with_provenance(track_observation(0, {10.f, 20.f}, 0.9), cb::provenance::Search{12}), true},
      {"past framed's end", plain_base, std::nullopt, false},
  };
  // Thresholds are set on the base alone, the stage on the framed track alone, and the origins
  // differ in their first number, so taking a field from the wrong side shows up.
  cb::EditableTrack base, framed;
  base.thresholds.min_zncc = 0.55;
  base.origin = cb::TrackOrigin{3, 12};
  framed.origin = cb::TrackOrigin{9, 12};
  cb::TrackStage stage;
  stage.position = cb::Vec3{1.0, 2.0, 3.0};
  stage.frame = cb::OrientedPatch{};
  framed.stage = stage;
  // Pairing is by index, so the case without a framed observation has to stay last: earlier in the
  // table it would shift each later framed observation onto the wrong base.
  for (const Case& c : cases) {
    base.observations.push_back(c.base);
    if (c.framed) framed.observations.push_back(*c.framed);
  }
  const cb::EditableTrack out = with_frame_of(base, framed);
  ASSERT_EQ(out.observations.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const cb::Observation expected = [&] {
      if (!cases[i].takes_framed) return cases[i].base;
      // Where the framed sighting wins, the verdict and pin are still the base's; all the table's
      // bases share In and pinned, so both can be written as constants.
      cb::Observation o = *cases[i].framed;
      o.verdict = cb::Verdict::In;
      o.pinned = true;
      return o;
    }();
    EXPECT_EQ(out.observations[i], expected) << cases[i].what;
  }
  EXPECT_EQ(out.thresholds, base.thresholds);
  EXPECT_EQ(out.stage, framed.stage);
  EXPECT_EQ(out.origin, framed.origin);
}

// Three framed observations against one base: the two surplus ones are dropped, and the one that
// stays pairs the base's verdict with the framed ZNCC of 0.8.
TEST(BenchFrameOf, KeepsTheBaseCountWhenTheFramedTrackHasMore) {
  cb::EditableTrack base, framed;
  base.observations = {track_observation(0, {1.f, 1.f}, std::nullopt, cb::Verdict::In)};
  framed.observations = {track_observation(0, {1.f, 1.f}, 0.8), track_observation(1, {2.f, 2.f}, 0.8),
                         track_observation(2, {3.f, 3.f}, 0.8)};
  const auto out = with_frame_of(base, framed);
  ASSERT_EQ(out.observations.size(), 1u);
  EXPECT_EQ(out.observations[0].verdict, cb::Verdict::In);
  EXPECT_EQ(out.observations[0].track->zncc, 0.8);
}

}  // namespace
}  // namespace vyo_explorer::bench
