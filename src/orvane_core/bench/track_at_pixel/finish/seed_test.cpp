/*
 * Checks the seeding and upgrading of tracks against a synthetic plane scene whose true points and
 * projections are known. The seeding tests compare the result with the requested pixel, shape and
 * thresholds, and with the bench's own refusal. The upgrading tests seed a cluster in image 0, add
 * sightings in other images, and look at the lifted track or at the error that comes back.
 */
#include "orvane_core/bench/track_at_pixel/finish/seed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane_core/bench/track_at_pixel/plane_world_test_support.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::track_at_pixel::finish {
namespace seed_test {

using plane_world::PlaneWorld;

// Built on first use and shared by the tests; being const, it cannot carry changes from one test
// to the next.
const PlaneWorld& world() {
  static const PlaneWorld w;
  return w;
}

TEST(SeedCluster, APinnedInClusterAtThePixelWithTheContextsBars) {
  const Ctx ctx = world().ctx();
  const auto seeded = seed_cluster(ctx, 2, {40.4, 50.6}, 12.0);
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_EQ(seeded->stage_kind(), StageKind::Cluster);
  EXPECT_EQ(seeded->thresholds, kTrackAtPixelThresholds);
  ASSERT_EQ(seeded->observations.size(), 1U);
  const Observation& o = seeded->observations[0];
  EXPECT_EQ(o.image, 2U);
  EXPECT_EQ(o.verdict, Verdict::In);
  EXPECT_TRUE(o.pinned);
  ASSERT_TRUE(o.cluster);
  EXPECT_EQ(o.cluster->seed_position, (Vec2d{40.4, 50.6}));
  // A radius of 12 px divided by 6 gives 2 on the diagonal.
  EXPECT_EQ(o.cluster->seed_shape, (Shape2{{{2.0, 0.0}, {0.0, 2.0}}}));

  // The same cluster as the bench's own, bars apart.
  ClusterSeed seed = ClusterSeed::from_pixel(2, "view2", {40.4, 50.6}, 12.0);
  Thresholds loose;
  loose.min_zncc = 0.1;
  const auto with = seed_cluster_with(seed, loose);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->thresholds, loose);
  // The thresholds belong to the track and not to its observations, so different bars still leave
  // these equal.
  EXPECT_EQ(with->observations, seeded->observations);
}

TEST(SeedCluster, RefusalsAreTheBenchsSentencesAndAnImagePastTheTableBreaksTheContract) {
  // The NaN coordinate makes create_cluster itself refuse, so both calls must give the same
  // message.
  const ClusterSeed seed =
      ClusterSeed::from_pixel(0, "view0", {std::numeric_limits<double>::quiet_NaN(), 3.0}, 8.0);
  const auto refused = seed_cluster_with(seed, Thresholds{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), create_cluster(Bench{}, seed).error().message());
  const Ctx ctx = world().ctx();
  // The scene's images run from 0 to 4, so 5 is the first index past the table. This throws
  // instead of returning an error.
  EXPECT_THROW((void)seed_cluster(ctx, 5, {10.0, 10.0}, 8.0), orvane::ContractViolation);
}

TEST(UpgradeSightings, SightingsOfAPlanePointLiftTheClusterOntoIt) {
  const Ctx ctx = world().ctx();
  const Vec3 truth = world().scene().point(0.07, -0.04);
  const auto cluster = seed_cluster(ctx, 0, world().pixel(0, truth), 10.0);
  ASSERT_TRUE(cluster);
  std::vector<Sighting> sightings;
  // Each sighting is the projection of the same true point, so the rays should meet at it.
  for (std::uint32_t i = 1; i < 5; ++i) sightings.push_back({i, world().pixel(i, truth)});
  // Kept to show that upgrading works on a copy and leaves its input cluster unchanged.
  const EditableTrack before = *cluster;
  const auto track = upgrade_sightings(world().edited(), world().images(), *cluster, sightings);
  ASSERT_TRUE(track) << track.error();
  EXPECT_EQ(*cluster, before);
  ASSERT_EQ(track->stage_kind(), StageKind::Track);
  const Vec3& x = *track->track_stage()->position;
  // The tolerance is 1 % of the baseline, so it follows the scale of the scene.
  EXPECT_LT(std::hypot(x[0] - truth[0], x[1] - truth[1], x[2] - truth[2]), 0.01 * world().baseline());
  ASSERT_EQ(track->observations.size(), 5U);
  for (std::size_t k = 1; k < 5; ++k) {
    // Observation 0 is the seed and the sightings follow in the order given, so index and image
    // number coincide here.
    EXPECT_EQ(track->observations[k].image, k);
    EXPECT_EQ(track->observations[k].provenance, Provenance{provenance::Sweep{}});
    EXPECT_TRUE(track->observations[k].pinned);
    EXPECT_EQ(track->observations[k].verdict, Verdict::In);
  }
}

TEST(UpgradeSightings, ASecondInInOneImageRefusesWithTheVerdictsSentence) {
  const Ctx ctx = world().ctx();
  const auto cluster = seed_cluster(ctx, 0, {60.0, 60.0}, 10.0);
  ASSERT_TRUE(cluster);
  // The first sighting is already in for image 1 when the second asks for the same verdict, and
  // that refusal fails the whole call.
  const std::vector<Sighting> sightings{{1, {50.0, 50.0}}, {1, {52.0, 50.0}}};
  const auto refused = upgrade_sightings(world().edited(), world().images(), *cluster, sightings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TrackEditError::image_already_held(1, 1).message());
  // One sighting is too few rays to triangulate: the stage change's own sentence.
  const std::vector<Sighting> none;
  const auto alone = upgrade_sightings(world().edited(), world().images(), *cluster, none);
  ASSERT_FALSE(alone);
  // Only the presence of a message is checked, not its wording.
  EXPECT_FALSE(alone.error().empty());
}

}  // namespace seed_test
}  // namespace orvane_core::bench::track_at_pixel::finish
