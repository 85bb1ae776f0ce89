#include "orvane_core/bench/track_at_pixel/finish/normal_vote.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvane_core::bench::track_at_pixel::finish {
namespace normal_vote_test {

using neighbourhood::NearbyObservation;
using neighbourhood::Vec3;

NearbyObservation voter(std::optional<double> depth, const Vec3& normal, double distance_px) {
  NearbyObservation o;
  o.depth = depth;
  o.normal = normal;
  o.distance_px = distance_px;
  return o;
}

TEST(VoteNormal, NeighboursWithinFifteenPercentOfTheDepthVoteByDistance) {
  const Vec3 up{0.0, 0.0, 1.0}, side{1.0, 0.0, 0.0};
  // A neighbour at depth 10 votes for a track at 11.7 (ratio − 1 ≈ 0.145), not for one at 11.8 (≈ 0.153).
  EXPECT_TRUE(vote_normal(std::vector{voter(10.0, up, 0.0)}, 11.7, 10));
  EXPECT_FALSE(vote_normal(std::vector{voter(10.0, up, 0.0)}, 11.8, 10));
  // Weights 1 / (d + 1): 1 for the nearer, 1/3 for the farther.
  const auto n = vote_normal(std::vector{voter(10.0, up, 0.0), voter(10.0, side, 2.0)}, 10.0, 10);
  ASSERT_TRUE(n);
  EXPECT_NEAR((*n)[0] / (*n)[2], 1.0 / 3.0, 1e-12);
  EXPECT_NEAR(std::hypot((*n)[0], (*n)[1], (*n)[2]), 1.0, 1e-12);
  // Only the first k voters count; neighbours without a depth, at depth 0 or too far do not use a place.
  const std::vector mixed{voter(std::nullopt, side, 0.0), voter(0.0, side, 0.0), voter(20.0, side, 0.0),
                          voter(10.0, up, 1.0), voter(10.0, side, 1.0)};
  EXPECT_EQ(vote_normal(mixed, 10.0, 1), (Vec3{0.0, 0.0, 1.0}));
  EXPECT_FALSE(vote_normal(mixed, 10.0, 0));
  // Voters without frames add nothing: the sum vanishes.
  EXPECT_FALSE(vote_normal(std::vector{voter(10.0, {0.0, 0.0, 0.0}, 0.0)}, 10.0, 10));
  EXPECT_FALSE(vote_normal(std::vector<NearbyObservation>{}, 10.0, 10));
}

}  // namespace normal_vote_test
}  // namespace orvane_core::bench::track_at_pixel::finish
