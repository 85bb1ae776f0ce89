/*
 * Checks the ray building and the point-or-bearing decision on a small set of views, through both
 * the stored numbers and the printed sentence. One case ends at a finite point, one at a bearing
 * despite a finite prior, and one feeds in sightings that must be dropped.
 */
#include "orvane_core/bench/classify.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "orvane_core/bench/bench_test_support.hpp"

namespace orvane_core::bench {
namespace {

namespace rc = orvane_core::reconstruction;
using orvane_core_base::geometry::RigidTransform;

using Views = testing::SmallViews;

TEST(Classify, ANearPointClearsTheScore) {
  const Views v;
  const TrackRays rays = TrackRays::of_sightings(v.sightings_of({0.2, -0.1, 0.0}, 1.0), v.views, 0.5);
  ASSERT_EQ(rays.directions.size(), 3u);
  const auto c = classify_track_rays(rays, std::nullopt, 0.01, 25.0);
  ASSERT_TRUE(c);
  EXPECT_EQ(reason_word(c->reason), "score_cleared");
  EXPECT_FALSE(c->at_infinity);
  EXPECT_NEAR(c->position[0], 0.2, 1e-6);
  EXPECT_NEAR(c->position[1], -0.1, 1e-6);
  EXPECT_NEAR(c->position[2], 0.0, 1e-6);
  EXPECT_GT(c->max_pair_angle_deg, 10.0);
  EXPECT_TRUE(std::isfinite(c->depth_likelihood_ratio));
  EXPECT_NE(c->to_string().find("from the observing cameras, at 0.500 px noise over 3 rays up to"), std::string::npos)
      << c->to_string();
  // rfind with position 0 matches at the start of the text alone. The prefix stops before z, whose
  // tiny fit error could print as 0.0000 or -0.0000.
  EXPECT_EQ(c->to_string().rfind("finite at (0.2000, -0.1000, ", 0), 0u) << c->to_string();
}

TEST(Classify, AFarSceneIsABearing) {
  const Views v;
  const TrackRays rays = TrackRays::of_sightings(v.sightings_of({0.1, 0.05, -1.0}, 0.0), v.views, 0.5);
  // The finite prior must not win here: once the bearing is in front of the cameras and the cost
  // is under 25, the prior is not consulted.
  const auto c = classify_track_rays(rays, TrackPrior{{0, 0, 0}, false}, 0.01, 25.0);
  ASSERT_TRUE(c);
  EXPECT_EQ(reason_word(c->reason), "bearing_cost_below_threshold");
  EXPECT_TRUE(c->at_infinity);
  EXPECT_TRUE(std::isnan(c->depth_likelihood_ratio));  // no point fit ran
  EXPECT_TRUE(std::isnan(c->distance));
  const std::string text = c->to_string();
  EXPECT_EQ(text.rfind("at infinity along (", 0), 0u) << text;
  EXPECT_NE(text.find("so no depth can clear it, at 0.500 px noise over 3 rays"), std::string::npos) << text;
}

TEST(Classify, SightingsWithoutARayAreLeftOut) {
  const Views v;
  std::vector<Sighting> s = v.sightings_of({0, 0, 0}, 1.0);
  // Image 0 exists, so it is the NaN pixel that drops this sighting; the one appended next has a
  // finite pixel and is dropped for its image.
  s.insert(s.begin() + 1, Sighting{{NAN, 3.0}, 0});
  s.push_back(Sighting{{10, 10}, 7});
  const TrackRays rays = TrackRays::of_sightings(s, v.views, 0.5);
  ASSERT_EQ(rays.centres.size(), 3u);
  EXPECT_NEAR(rays.centres[1][0], 1.0, 1e-12);  // image 1's camera, in sighting order
  // A single usable ray cannot be scored, so the result is empty rather than a guess.
  EXPECT_FALSE(classify_track_rays(TrackRays::of_sightings(std::span(s).first(1), v.views, 0.5), std::nullopt, 0.01, 25));
}

}  // namespace
}  // namespace orvane_core::bench
