/*
 * Pins down the shared helpers on small hand-made observations and tracks, mostly at their edges:
 * missing or NaN values, ratios at the gap, ties and unmeasured readings. Small builders make the
 * inputs, and point numbers or keypoint positions serve as labels that show which input ended up
 * where. The median ZNCC is tested here as well, since the track scores are built on it.
 */
#include "orvane_core/bench/track_at_pixel/members/helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "orvane_core/bench/bench_test_support.hpp"
#include "orvane_core/bench/track_at_pixel/median_zncc.hpp"

namespace orvane_core::bench::track_at_pixel::members {
namespace helpers_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

NearbyObservation at_depth(std::uint32_t point, std::optional<double> depth, bool at_infinity = false) {
  NearbyObservation o;
  o.point = point;
  o.depth = depth;
  o.at_infinity = at_infinity;
  return o;
}

// Reduces each mode to its point numbers, so grouping and order can be compared in one step.
std::vector<std::vector<std::uint32_t>> points_of(const std::vector<std::vector<NearbyObservation>>& modes) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& mode : modes) {
    out.emplace_back();
    for (const NearbyObservation& o : mode) out.back().push_back(o.point);
  }
  return out;
}

using Points = std::vector<std::vector<std::uint32_t>>;

TEST(DepthModes, SplitWhereTheRatioToThePreviousDepthExceedsTheGap) {
  // A depth's position in its row becomes its point number, so {{1, 2}, {0}} means the second and
  // third depths form the nearer mode.
  const struct {
    std::vector<std::optional<double>> depths;
    Points modes;
  } table[] = {
      {{10.0, 11.0, 12.0}, {{0, 1, 2}}},
      {{10.0, 12.0}, {{0}, {1}}},
      {{10.0, 11.0, 13.0}, {{0, 1}, {2}}},
      {{13.0, 10.0, 11.0}, {{1, 2}, {0}}},          // sorted by depth first
      {{10.0, 11.5}, {{0, 1}}},                     // exactly the gap joins
      {{5.0, 5.0, 5.0}, {{0, 1, 2}}},               // ties keep their order
      {{std::nullopt, -1.0, 0.0, kNaN, 4.0}, {{4}}},  // no depth, behind, zero and NaN are left out
      {{}, {}},
  };
  for (const auto& row : table) {
    std::vector<NearbyObservation> obs;
    for (std::size_t i = 0; i < row.depths.size(); ++i) obs.push_back(at_depth(static_cast<std::uint32_t>(i), row.depths[i]));
    EXPECT_EQ(points_of(depth_modes(obs, 1.15)), row.modes);
  }
  // The middle observation has a usable depth of 10.5 but is marked at infinity, so it is dropped;
  // 11 / 10 = 1.1 then joins the other two.
  const std::vector<NearbyObservation> with_infinity{at_depth(0, 10.0), at_depth(1, 10.5, true), at_depth(2, 11.0)};
  EXPECT_EQ(points_of(depth_modes(with_infinity, 1.15)), (Points{{0, 2}}));
  // A NaN gap never opens a second mode.
  const std::vector<NearbyObservation> far_apart{at_depth(0, 1.0), at_depth(1, 100.0)};
  // The ratio is 100, yet a comparison with NaN is false, so no split happens.
  EXPECT_EQ(points_of(depth_modes(far_apart, kNaN)), (Points{{0, 1}}));
}

TEST(HalfPxOf, KeepsTheFiniteFootprintsInOrder) {
  // Infinity is dropped as well as NaN, and the two finite values close up without gaps.
  std::vector<NearbyObservation> obs(4);
  obs[0].half_px = 3.0;
  obs[1].half_px = kNaN;
  obs[2].half_px = kInf;
  obs[3].half_px = 1.5;
  EXPECT_EQ(half_px_of(obs), (std::vector<double>{3.0, 1.5}));
}

TEST(ClampRadius, ClampsAndANaNOperandLosesToTheNumber) {
  EXPECT_EQ(clamp_radius(2.0, 4.0, 40.0), 4.0);
  EXPECT_EQ(clamp_radius(12.0, 4.0, 40.0), 12.0);
  EXPECT_EQ(clamp_radius(80.0, 4.0, 40.0), 40.0);
  // A NaN value falls to the lower bound, while a NaN bound, as in the next two lines, simply
  // stops limiting.
  EXPECT_EQ(clamp_radius(kNaN, 4.0, 40.0), 4.0);
  EXPECT_EQ(clamp_radius(12.0, kNaN, 40.0), 12.0);
  EXPECT_EQ(clamp_radius(80.0, 4.0, kNaN), 80.0);
}

// A track-stage track whose observations are pinned "in" in images 0, 1, 2… with these ZNCCs (none: no
// reading at all).
EditableTrack pinned_track(const std::vector<std::optional<double>>& znccs, float x = 10.0F) {
  EditableTrack t;
  t.stage = TrackStage{};
  for (std::size_t i = 0; i < znccs.size(); ++i) {
    // Pinning matters for the offer tests, where thresholds are applied again and these verdicts
    // have to survive.
    Observation o = testing::track_observation(static_cast<std::uint32_t>(i), {x, 20.0F}, znccs[i], Verdict::In, true);
    // Removes the whole reading, so the observation still counts as in but has no ZNCC.
    if (!znccs[i]) o.track.reset();
    t.observations.push_back(o);
  }
  return t;
}

TEST(MedianZncc, OverTheMeasuredInObservations) {
  // The missing reading is skipped: 0.5, 0.7 and 0.9 remain, with 0.7 in the middle.
  EXPECT_EQ(median_zncc(pinned_track({0.9, 0.5, std::nullopt, 0.7}).observations), 0.7);
  // An even count averages the two middle values: (0.5 + 0.9) / 2 = 0.7.
  EXPECT_EQ(median_zncc(pinned_track({0.9, 0.5}).observations), 0.7);
  EXPECT_EQ(median_zncc(pinned_track({std::nullopt, std::nullopt}).observations), -kInf);
  EXPECT_EQ(median_zncc({}), -kInf);
  // For a single observation this variant gives NaN, so the two functions are not interchangeable.
  EXPECT_TRUE(std::isnan(median_zncc_middle(pinned_track({0.9}).observations)));
  auto out = pinned_track({0.2, 0.9});
  // With the 0.2 marked out, only 0.9 is left to take the median of.
  out.observations[0].verdict = Verdict::Out;
  EXPECT_EQ(median_zncc(out.observations), 0.9);
}

TEST(BestOffer, KeepsTheStrictlyBetterTrackAndRecordsEveryScore) {
  Best best;
  std::vector<CandidateRecord> records(4, CandidateRecord{ClusterCandidate{}, 0, std::nullopt, std::nullopt});
  // The negative median is raised to 0, and 0 × 1 = 0 still beats the starting score of -1.
  best.offer(pinned_track({-0.5}), records[0]);
  ASSERT_TRUE(best.track.has_value()) << "a score of 0 beats the empty start";
  EXPECT_EQ(*records[0].score, 0.0);
  // These two differ only in x, 11 against 12, so the keypoint checked below reveals which one was
  // kept.
  best.offer(pinned_track({0.8, 0.8, 0.8}, 11.0F), records[1]);
  best.offer(pinned_track({0.8, 0.8, 0.8}, 12.0F), records[2]);
  best.offer(std::unexpected(std::string("the fit refused")), records[3]);
  // 0.8 × 3 observations, compared with tolerance for rounding; the next line needs exact
  // equality, because the tie depends on it.
  EXPECT_DOUBLE_EQ(*records[1].score, 2.4);
  EXPECT_EQ(*records[1].score, *records[2].score);
  EXPECT_FALSE(records[3].score.has_value());
  EXPECT_EQ(records[3].error, "the fit refused");
  EXPECT_FALSE(records[1].error.has_value());
  ASSERT_TRUE(best.track.has_value());
  EXPECT_EQ((*best.track->observations[0].track->keypoint)[0], 11.0F) << "the first of equal scores wins";
  // The refused fourth offer left the kept track and its score untouched.
  EXPECT_EQ(best.score, *records[1].score);
}

TEST(BestOffer, UnmeasuredInObservationsScoreNothing) {
  Best best;
  CandidateRecord record{NeighboursCandidate{}, 0, std::nullopt, std::nullopt};
  best.offer(pinned_track({std::nullopt, std::nullopt, std::nullopt, std::nullopt}), record);
  // Four in observations times a median of minus infinity would be minus infinity; the score is 0
  // instead, which still beats the empty start.
  EXPECT_EQ(*record.score, 0.0);
  // The median comes from the one reading, 0.5, but is multiplied by three observations, giving
  // 1.5.
  EXPECT_EQ(track_score(pinned_track({0.5, std::nullopt, std::nullopt})), 1.5) << "n counts unmeasured ins";
}

}  // namespace helpers_test
}  // namespace orvane_core::bench::track_at_pixel::members
