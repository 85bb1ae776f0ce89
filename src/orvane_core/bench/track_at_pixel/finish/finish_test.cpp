/*
 * Runs the whole finishing chain on a five-camera plane world and checks both the resulting track
 * and the list of records. Tracks start from exact sightings in three cameras, so the expected
 * view counts can be worked out by hand. The cases are a track that passes, one that cannot be
 * anchored, one without its query sighting, and cleaning with and without rounds.
 */
#include "orvane_core/bench/track_at_pixel/finish/finish.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "orvane_core/bench/track_at_pixel/finish/anchor.hpp"
#include "orvane_core/bench/track_at_pixel/finish/seed.hpp"
#include "orvane_core/bench/track_at_pixel/plane_world_test_support.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::track_at_pixel::finish {
namespace finish_test {

using plane_world::distance;

// The kinds of the records, by their published key.
std::vector<std::string> keys(const std::vector<StageRecord>& records) {
  // Comparing keys checks which steps ran and in what order, without tying a test to the numbers
  // inside the records.
  std::vector<std::string> out;
  for (const StageRecord& r : records) {
    PublishedDict d;
    publish_into(d, r);
    out.push_back(d.empty() ? std::string() : d.front().key);
  }
  return out;
}

// A track lifted from the sightings of a plane point in cameras 0 to 2, its query sighting in camera 0.
EditableTrack lifted(const Ctx& ctx, const Vec3& x) {
  // The seed cluster brings the sighting in image 0, so only cameras 1 and 2 are listed below.
  const auto cluster = seed_cluster(ctx, 0, plane_world::five_views().pixel(0, x), 10.0);
  const std::vector<Sighting> sightings{{1, plane_world::five_views().pixel(1, x)},
                                        {2, plane_world::five_views().pixel(2, x)}};
  auto track = upgrade_sightings(plane_world::five_views().edited(), plane_world::five_views().images(),
                                 *cluster, sightings);
  EXPECT_TRUE(track) << track.error();
  return *track;
}

// The full path with default options, so each optional step leaves its record.
TEST(Finish, AThreeViewTrackGrowsOntoThePlaneAndPassesEveryGate) {
  const Ctx ctx = plane_world::five_views().ctx();
  const Vec3 truth = plane_world::five_views().scene().point(0.11, 0.07);
  const Vec2 pixel = plane_world::five_views().pixel(0, truth);
  std::vector<StageRecord> records;
  const auto done = finish(ctx, lifted(ctx, truth), pixel, FinishOptions{}, records);
  ASSERT_TRUE(done) << done.error().reason;
  EXPECT_EQ(keys(records),
            (std::vector<std::string>{"anchor", "normal_prior", "geometry_search", "clean", "final"}));
  const auto& grown = std::get<stage::GeometrySearch>(records[2]);
  ASSERT_TRUE(std::holds_alternative<stage::GeometrySearchFound>(grown.outcome));
  // Three of the five cameras are in the lifted track, so the search can add two at most; finding
  // both gives the five ins checked below.
  EXPECT_EQ(std::get<stage::GeometrySearchFound>(grown.outcome).added, 2U);
  const auto& final_record = std::get<stage::Final>(records.back());
  EXPECT_EQ(final_record.in, 5U);
  EXPECT_EQ(done->observations[0].image, 0U);
  EXPECT_LT(distance(*done->track_stage()->position, truth), 0.01 * plane_world::five_views().baseline());
  const auto& tilt = std::get<stage::NormalPrior>(records[1]).tilt;
  // A comparison means that the neighbours agreed on a normal and that the tilted track could be
  // anchored. Whether the tilt was kept is left open.
  ASSERT_TRUE(std::holds_alternative<TiltCompared>(tilt));
}

TEST(Finish, ATrackThatCannotBeAnchoredIsRefusedWithoutARecord) {
  const Ctx ctx = plane_world::five_views().ctx();
  // A seed cluster has no patch to slide, so the first anchoring refuses and no step gets to write
  // a record.
  const auto cluster = seed_cluster(ctx, 0, {50.0, 50.0}, 10.0);
  std::vector<StageRecord> records;
  const auto refused = finish(ctx, *cluster, {50.0, 50.0}, FinishOptions{}, records);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, RefusalStage::Anchor);
  EXPECT_TRUE(records.empty());
  // A track without its query sighting breaks the finishing steps' contract.
  EditableTrack bare = plane_world::five_views().track_at(plane_world::five_views().scene().center());
  bare.observations.clear();
  // Without observation 0 the check throws instead of returning a refusal, since this is a
  // caller's mistake and not a poor track.
  EXPECT_THROW((void)finish(ctx, bare, {50.0, 50.0}, FinishOptions{}, records), orvane::ContractViolation);
  // The normal is needed here: without one, shape_track would never look at observation 0.
  EXPECT_THROW((void)shape_track(ctx, bare, Vec3{0.0, 0.0, 1.0}, std::nullopt), orvane::ContractViolation);
}

TEST(Finish, CleaningNeverRemovesTheQueryAndStopsBelowTwoIns) {
  const Ctx ctx = plane_world::five_views().ctx();
  const Vec3 truth = plane_world::five_views().scene().point(-0.13, 0.05);
  const Vec2 pixel = plane_world::five_views().pixel(0, truth);
  FinishOptions options;
  // With the tilt and the search off, the three lifted views reach the cleaning and no others join
  // them.
  options.normal_prior = false;
  options.geometry_search = false;
  // A shift is a distance and cannot be negative, so any measured one exceeds -1.
  options.clean_max_shift_px = -1.0;  // every measured in offends
  std::vector<StageRecord> records;
  const auto refused = finish(ctx, lifted(ctx, truth), pixel, options, records);
  ASSERT_FALSE(refused);
  // Three views less two leaves one. The count gate comes third, so this reason also shows that
  // the query kept its verdict and stayed near its pixel.
  EXPECT_EQ(refused.error().reason, "only 1 views kept (bar 3)");
  EXPECT_EQ(keys(records), (std::vector<std::string>{"anchor", "clean", "final"}));
  // Both go in the first round, in observation order; with one in left, the loop stops before a
  // refit.
  EXPECT_EQ(std::get<stage::Clean>(records[1]).removed_images, (std::vector<std::uint32_t>{1, 2}));

  // The bar still condemns every view, but with no rounds nothing is measured against it.
  options.clean_rounds = 0;
  records.clear();
  const auto kept = finish(ctx, lifted(ctx, truth), pixel, options, records);
  // No round: the record is pushed empty and all three views stay.
  ASSERT_TRUE(kept) << kept.error().reason;
  EXPECT_TRUE(std::get<stage::Clean>(records[1]).removed_images.empty());
  EXPECT_EQ(kept->verdict_counts().first, 3U);
}

}  // namespace finish_test
}  // namespace orvane_core::bench::track_at_pixel::finish
