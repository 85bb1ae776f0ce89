/*
 * Exercises the path from matched tracks to a decision about points at infinity. The first test
 * sends tracks through candidate_rays, bearing_score_batch and decide_candidate_tracks over a
 * three-camera scene. The second skips the first two steps and hands prepared scores straight to
 * decide_candidate_tracks.
 */
#include "orvane_core/analysis/infinity/discover.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane_core/analysis/test_scene.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::infinity {
namespace {

TEST(CandidateRays, ATrackKeepingTooFewRaysGetsNone) {
  const auto r = test_scene::scene({{0, 0, 0}, {0.5, 0, 0}, {1, 0, 0}}, {});
  CandidatePixels pixels;
  pixels.insert(0, 4, {320.0, 240.0});
  // The NaN coordinate costs image 1 its ray, so the first track has three observations but two
  // usable rays, from images 0 and 2.
  pixels.insert(1, 4, {std::numeric_limits<double>::quiet_NaN(), 240.0});
  pixels.insert(2, 9, {321.0, 240.0});
  const std::vector<InfinityTrack> tracks{{{{0, 4}, {1, 4}, {2, 9}}}, {{{0, 4}, {2, 9}}}};
  for (const std::size_t min_views : {2u, 3u}) {
    SCOPED_TRACE(min_views);
    const CandidateRays cr = candidate_rays(r.image_table, tracks, pixels, min_views, 1.0);
    // Both tracks end with two rays, so a minimum of 2 keeps both (offsets 0, 2, 4) and a minimum
    // of 3 empties both while their offset entries remain.
    const bool kept = min_views == 2;
    EXPECT_EQ(cr.rays.offsets, kept ? (std::vector<std::size_t>{0, 2, 4}) : (std::vector<std::size_t>{0, 0, 0}));
    EXPECT_EQ(cr.ray_images, kept ? (std::vector<std::uint32_t>{0, 2, 0, 2}) : std::vector<std::uint32_t>{});
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> seen{{0, 4}, {2, 9}};
    EXPECT_EQ(cr.observations[0], kept ? seen : decltype(seen){});
    // Fewer than two rays: unscored.
    const auto scores = reconstruction::triangulation::point_or_bearing::bearing_score_batch(
        cr.rays.dirs, cr.rays.centers, cr.rays.offsets, cr.rays.weights);
    const auto decisions = decide_candidate_tracks(scores);
    EXPECT_EQ(std::holds_alternative<CandidateDecision::Unscored>(decisions[0].kind), !kept);
  }
  // Feature 5 of image 1 was not inserted above: an absent pixel breaks the contract, whereas a
  // NaN pixel just loses its ray.
  const std::vector<InfinityTrack> unknown{{{{1, 5}, {2, 9}}}};
  EXPECT_THROW(candidate_rays(r.image_table, unknown, pixels, 2, 1.0), orvane::ContractViolation);
}

TEST(DecideCandidateTracks, FourKinds) {
  using reconstruction::triangulation::point_or_bearing::BearingScore;
  BearingScore finite{{0, 0, -2}, 30.0, 26.0, 0.0, 2, true};
  BearingScore bearing{{0, 0, -2}, 30.0, 24.0, 25.0 - 1e-9, 2, true};
  BearingScore behind = bearing;
  // Differs from `bearing` in this flag alone, so the flag must be what changes the decision.
  behind.bearing_in_front_of_all_cameras = false;
  const std::vector<std::optional<BearingScore>> scores{std::nullopt, finite, bearing, behind};
  const auto d = decide_candidate_tracks(scores);
  EXPECT_TRUE(std::holds_alternative<CandidateDecision::Unscored>(d[0].kind));
  EXPECT_TRUE(std::holds_alternative<CandidateDecision::Finite>(d[1].kind));
  // ASSERT rather than EXPECT, because std::get on the next line would throw on another
  // alternative.
  ASSERT_TRUE(std::holds_alternative<CandidateDecision::Bearing>(d[2].kind));
  // The score's direction (0, 0, -2) must come back at unit length.
  EXPECT_EQ(std::get<CandidateDecision::Bearing>(d[2].kind).direction, (Vec3{0, 0, -1}));
  EXPECT_TRUE(std::holds_alternative<CandidateDecision::BearingBehindCamera>(d[3].kind));
}

}  // namespace
}  // namespace orvane_core::analysis::infinity
