/*
 * Runs the constellation member through build_track_at_pixel on a synthetic plane with a real
 * index file behind it. One test shares descriptors between the views and checks the recovered
 * point and the order of the stage records; the other gives each view unrelated descriptors and
 * checks where and why the member refuses. The stage positions asserted here mirror the order in
 * which constellation_member pushes its records, so moving a push there changes them.
 */
#include "orvane_core/bench/track_at_pixel/members/constellation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "orvane_core/bench/track_at_pixel/build_track_at_pixel.hpp"
#include "orvane_core/bench/track_at_pixel/members/indexed_plane_test_support.hpp"

namespace orvane_core::bench::track_at_pixel::members {
namespace constellation_member_test {

using neighbourhood::Vec2;
using plane_world::PlaneWorld;

const PlaneWorld& world() { return plane_world::five_views(); }
using plane_world::IndexedPlane;

TEST(ConstellationMember, FindsThePlanePointThroughTheIndex) {
  // Must outlive the build calls below, since sources only borrows its forest pointer.
  const IndexedPlane indexed(world(), "constellation_member_test");
  TrackAtPixelSources sources;
  sources.forest = indexed.forest.get();
  sources.keypoints = indexed.keypoints;
  const Vec3 truth = world().scene().point(0.11, -0.08);
  TrackAtPixelOptions options;
  // With a single member in the cascade, the result or the refusal can only come from it.
  options.members = {CascadeMember::Constellation};
  const auto built =
      build_track_at_pixel(world().edited(), world().images(), sources, 0, world().pixel(0, truth), options,
                           orvane_progress::Progress::none());
  ASSERT_TRUE(built) << built.error().message();
  const auto& [track, report] = *built;
  EXPECT_EQ(report.member, CascadeMember::Constellation);
  EXPECT_EQ(track.observations[0].image, 0U);
  // The tolerance scales with the scene: one hundredth of the baseline.
  EXPECT_LT(plane_world::distance(*track.track_stage()->position, truth), 0.01 * world().baseline());
  EXPECT_GE(std::get<stage::Final>(report.stages.back()).in, 3U);
  const auto& found = std::get<stage::Constellation>(report.stages.at(1));
  // Four is every view but the queried one, out of the world's five.
  EXPECT_GE(found.images.size(), 4U);
  EXPECT_GT(found.keypoints, 6U);
  // The member's own records in order, before the finishing steps'.
  const auto& st = report.stages;
  // Stops the test here if records are missing, because indexes up to 6 are read below.
  ASSERT_GE(st.size(), 7U);
  EXPECT_TRUE(std::holds_alternative<stage::Prior>(st[0]));
  EXPECT_TRUE(std::holds_alternative<stage::Lateral>(st[2]));
  // One entry per search started, whether it succeeded or not.
  EXPECT_EQ(std::get<stage::Lateral>(st[2]).searches.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<stage::ClusterEvaluate>(st[3]));
  EXPECT_TRUE(std::holds_alternative<stage::Upgrade>(st[4]));
  // The grid's points state the plane's normal, so the prior tilts the upgraded track.
  ASSERT_TRUE(std::holds_alternative<stage::PriorTilt>(st[5]));
  EXPECT_TRUE(std::holds_alternative<TiltTilted>(std::get<stage::PriorTilt>(st[5]).tilt));
  EXPECT_TRUE(std::holds_alternative<stage::Anchor>(st[6]));

  // No lateral search asked: the record is there, empty; no prior tilt without the switch.
  options.constellation.lateral_searches = 0;
  options.constellation.normal_prior = false;
  const auto narrow =
      build_track_at_pixel(world().edited(), world().images(), sources, 0, world().pixel(0, truth), options,
                           orvane_progress::Progress::none());
  ASSERT_TRUE(narrow) << narrow.error().message();
  EXPECT_TRUE(std::get<stage::Lateral>(narrow->second.stages.at(2)).searches.empty());
  // Without the tilt record the anchor moves up one place, from 6 to 5, while the empty lateral
  // record still holds place 2.
  EXPECT_TRUE(std::holds_alternative<stage::Anchor>(narrow->second.stages.at(5)));
}

TEST(ConstellationMember, PhotographsOfTheirOwnGiveNothingToKeep) {
  const Vec2 pixel = world().pixel(0, world().scene().point(0.11, -0.08));
  // Builds an index with unshared descriptors, expects exactly one refusal and returns it by
  // value, so nothing refers to the index once it is gone.
  const auto refusal = [&](std::uint32_t points) {
    const IndexedPlane indexed(world(), "constellation_member_alone_test", points, false);
    TrackAtPixelSources sources;
    sources.forest = indexed.forest.get();
    sources.keypoints = indexed.keypoints;
    TrackAtPixelOptions options;
    options.members = {CascadeMember::Constellation};
    const auto refused = build_track_at_pixel(world().edited(), world().images(), sources, 0, pixel, options,
                                              orvane_progress::Progress::none());
    EXPECT_FALSE(refused);
    // EXPECT_FALSE does not stop the lambda, and a successful result has no error to read, so an
    // empty refusal is returned and the comparisons below fail instead.
    if (refused) return MemberRefusal{};
    const auto& refusals = std::get<TrackAtPixelError::Refused>(refused.error().kind).refusals;
    EXPECT_EQ(refusals.size(), 1U);
    return refusals.at(0);
  };
  // Eight keypoints of its own per photograph: no other image agrees on a warp.
  const MemberRefusal alone = refusal(8);
  EXPECT_EQ(alone.stage, RefusalStage::Constellation);
  EXPECT_EQ(alone.reason,
            "the constellation of 8 keypoints within 195 px matched no other image with 6+ inliers");
  // Eighty: chance warps are found, but none of their sightings reads like the queried patch.
  const MemberRefusal unlike = refusal(80);
  EXPECT_EQ(unlike.stage, RefusalStage::ClusterEvaluate);
  // Four candidates are the cluster's five observations less the seed.
  EXPECT_EQ(unlike.reason,
            "4 candidate sighting(s) found, none registered against the queried patch well enough to keep");
  // The count record is pushed before the refusal is decided, which is why it is the last one
  // here.
  EXPECT_TRUE(std::holds_alternative<stage::ClusterEvaluate>(unlike.stages.back()));
}

}  // namespace constellation_member_test
}  // namespace orvane_core::bench::track_at_pixel::members
