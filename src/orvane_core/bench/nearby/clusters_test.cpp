/*
 * Exercises the clusters source on hand-made cluster sets whose member pixels are projections of
 * known points through a three-camera rig. make() packs readable member lists into the columnar
 * matches data and loads it, and the tests then query the result and compare ids, views and
 * positions. Displaced pixels and chosen status codes decide which members should be passed over
 * and which clusters should fail to meet.
 */
#include "orvane_core/bench/nearby/clusters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane_core/bench/nearby/nearby_test_support.hpp"
#include "orvane_core/bench/track_at_pixel/neighbourhood/matches_clusters.hpp"
#include "orvane_matches_format/matches_types.hpp"

namespace orvane_core::bench::nearby {
namespace clusters_test {

namespace mf = orvane_matches_format;
using test_rig::Rig;
using track_at_pixel::neighbourhood::MatchesClusters;

// The reconstruction's images in index order. The file lists one name more, so a member with
// file_image 3 has no posed image.
const std::vector<std::string> kNames{"i0.jpg", "i1.jpg", "i2.jpg"};

// One member as a test writes it; make() spreads its fields over parallel arrays that must stay
// equally long.
struct Member {
  std::uint32_t file_image;  // 3 names "zz.jpg", which the reconstruction lacks
  Vec2 position;
  std::uint8_t status;
  float zncc;
};

// Builds a cluster set in memory, giving clusters and members the order in which they are listed.
// Tests rely on this when they compare a candidate's id with a position in the list.
MatchesClusters make(const std::vector<std::vector<Member>>& clusters) {
  mf::MatchesData d;
  d.image_names = {"i0.jpg", "i1.jpg", "i2.jpg", "zz.jpg"};
  mf::ClustersData c;
  mf::ClusterPatchData p;
  std::vector<float> positions, shapes;
  // Starts are running offsets with a leading 0 and one end per cluster: clusters of 6 and 2
  // members give {0, 6, 8}.
  c.cluster_starts = {0};
  for (const auto& members : clusters) {
    for (const Member& m : members) {
      c.member_images.push_back(m.file_image);
      // The running count gives each member a feature number of its own.
      c.member_features.push_back(static_cast<std::uint32_t>(c.member_features.size()));
      positions.insert(positions.end(), {static_cast<float>(m.position[0]), static_cast<float>(m.position[1])});
      // An identity 2x2 shape for every member.
      shapes.insert(shapes.end(), {1.0f, 0.0f, 0.0f, 1.0f});
      p.member_status.push_back(m.status);
      p.member_zncc.push_back(m.zncc);
      p.member_shift_px.push_back(0.0f);
      p.member_consistency_residual.push_back(0.0f);
    }
    c.cluster_starts.push_back(static_cast<std::uint32_t>(c.member_images.size()));
    p.reference_members.push_back(4294967295u);
  }
  // Taken after the loops, when the flat arrays hold 2 position values and 4 shape values per
  // member, as the array dimensions below state.
  const std::size_t n = c.member_images.size();
  c.member_positions = mf::NdArray<float>{{n, 2}, positions};
  c.member_affine_shapes = mf::NdArray<float>{{n, 2, 2}, shapes};
  d.clusters = c;
  d.cluster_patches = p;
  return *MatchesClusters::create(d, kNames);
}

// Displaces a pixel along x only.
Vec2 shifted(const Vec2& p, double dx) { return {p[0] + dx, p[1]}; }

TEST(ClusterMembers, ParsesItsTwoWords) {
  EXPECT_EQ(parse_cluster_members("kept"), ClusterMembers::Kept);
  EXPECT_EQ(parse_cluster_members("any"), ClusterMembers::Any);
  EXPECT_EQ(parse_cluster_members("all").error(), "unknown cluster members \"all\" (expected kept|any)");
  // Admitted statuses: kept takes 0 and 1; any everything but 4 and 6.
  const std::vector<bool> kept{true, true, false, false, false, false, false, false};
  const std::vector<bool> any{true, true, true, true, false, true, false, false};
  // Runs one code past the highest named one, so 7 shows that an unknown status is refused in both
  // modes.
  for (std::uint8_t s = 0; s < 8; ++s) {
    EXPECT_EQ(admitted(ClusterMembers::Kept, s), kept[s]) << int(s);
    EXPECT_EQ(admitted(ClusterMembers::Any, s), any[s]) << int(s);
  }
}

TEST(NearbyClusterTracks, RefusesAClusterSetOverOtherImagesThenTheImageThenThePixel) {
  const Rig rig(test_rig::ring(3));
  const auto clusters = make({});
  // The first call is wrong in all three ways at once and each later call mends one of them, so
  // the messages reveal the order of the checks.
  const std::vector<ProjectedImage> two(rig.images().begin(), rig.images().begin() + 2);
  EXPECT_EQ(nearby_cluster_tracks(two, clusters, 7, {-1.0, 0.0}, {}).error().message(),
            "clusters has 3 entries, but the reconstruction has 2 images");
  EXPECT_EQ(nearby_cluster_tracks(rig.images(), clusters, 7, {-1.0, 0.0}, {}).error().message(),
            "image 7 is not one of the reconstruction's 3 images");
  EXPECT_EQ(nearby_cluster_tracks(rig.images(), clusters, 0, {-1.0, 0.0}, {}).error().message(),
            "the pixel (-1.0, 0.0) is not on the 640x480 photograph");
}

TEST(NearbyClusterTracks, OneAdmittedMemberPerImageMeetsItsRays) {
  const Rig rig(test_rig::ring(3));
  const Vec3 a{0.0, 0.0, 0.0}, b{0.3, 0.2, 0.1};
  const Vec2 at = rig.pixel(0, a);
  // Cluster 0: in image 1 a rejected_shift member with zncc 0.9 lies 30 px off, a kept one with zncc 0.1
  // lies true; a second member in the queried image and one in an image the reconstruction lacks are
  // passed over. Cluster 1: its queried member is rejected_low_zncc.
  const auto clusters = make({
      {{0, rig.pixel(0, a), 1, 0.5f},
       {1, shifted(rig.pixel(1, a), 30.0), 3, 0.9f},
       {0, shifted(rig.pixel(0, a), 3.0), 1, 0.99f},
       {1, rig.pixel(1, a), 1, 0.1f},
       {3, {5.0, 5.0}, 0, 1.0f},
       {2, rig.pixel(2, a), 2, 0.3f}},
      {{0, rig.pixel(0, b), 2, 0.5f}, {1, rig.pixel(1, b), 1, 0.5f}},
  });
  ClusterTracksOptions o;
  // Wide enough to take in the queried members of both clusters; the query sits on a's pixel,
  // which puts cluster 0 first.
  o.radius_px = 200.0;
  auto r = nearby_cluster_tracks(rig.images(), clusters, 0, at, o);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  const NearbyCandidate& c = (*r)[0];
  EXPECT_EQ(c.id, std::optional<std::uint32_t>(0));
  EXPECT_EQ(c.source, NearbySource::Clusters);
  EXPECT_FALSE(c.point);
  ASSERT_EQ(c.views.size(), 3u);
  // Positions pass through single precision, so this exact comparison holds only for a pixel that
  // a float can represent; the checks on the other views allow a tolerance.
  EXPECT_EQ(c.views[0], (Sighting{0, rig.pixel(0, a)}));
  // In image 1 the kept member scores 0.1 + 2 = 2.1 against 0.9 for the rejected one, although the
  // latter is listed first.
  EXPECT_EQ(c.views[1].image, 1u);
  EXPECT_NEAR(c.views[1].pixel[0], rig.pixel(1, a)[0], 1e-3);  // the kept member, not the better zncc
  EXPECT_EQ(c.views[2].image, 2u);
  EXPECT_LT(c.max_reproj_px, 1e-3);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(c.position[k], a[k], 1e-4);
  EXPECT_EQ((*r)[1].id, std::optional<std::uint32_t>(1));

  // With kept only, cluster 1 is skipped and cluster 0 loses its rejected member in image 2.
  o.members = ClusterMembers::Kept;
  r = nearby_cluster_tracks(rig.images(), clusters, 0, at, o);
  ASSERT_EQ(r->size(), 1u);
  ASSERT_EQ((*r)[0].views.size(), 2u);
  EXPECT_EQ((*r)[0].views[1].image, 1u);
  // max_clusters 1 examines the nearest cluster only; 0 examines none.
  o.members = ClusterMembers::Any;
  o.max_clusters = 1;
  EXPECT_EQ(nearby_cluster_tracks(rig.images(), clusters, 0, at, o)->size(), 1u);
  o.max_clusters = 0;
  EXPECT_TRUE(nearby_cluster_tracks(rig.images(), clusters, 0, at, o)->empty());
}

TEST(NearbyClusterTracks, AFailedMeetingStillCountsTowardMaxClusters) {
  const Rig rig(test_rig::ring(3));
  const Vec3 a{0.0, 0.0, 0.0}, b{0.1, 0.0, 0.0}, c{0.2, 0.0, 0.0};
  const Vec2 at = rig.pixel(0, a);
  // The two nearest clusters have only two members 20 px apart from any meeting; the third is true.
  const auto clusters = make({
      {{0, rig.pixel(0, a), 1, 0.5f}, {1, shifted(rig.pixel(1, a), 0.0), 1, 0.5f}},
      {{0, rig.pixel(0, b), 1, 0.5f}, {1, {rig.pixel(1, b)[0], rig.pixel(1, b)[1] + 40.0}, 1, 0.5f}},
      {{0, rig.pixel(0, c), 1, 0.5f}, {1, {rig.pixel(1, c)[0], rig.pixel(1, c)[1] + 40.0}, 1, 0.5f}},
  });
  ClusterTracksOptions o;
  o.radius_px = 300.0;
  // The query sits on c's pixel, and the default cap of 16 reaches all three clusters, so the two
  // failures do not hide the one that meets.
  auto r = nearby_cluster_tracks(rig.images(), clusters, 0, rig.pixel(0, c), o);
  ASSERT_EQ(r->size(), 1u);
  // The id is the cluster's own index, not its rank by distance, in which cluster 0 comes last.
  EXPECT_EQ(r->front().id, std::optional<std::uint32_t>(0));
  // If only successful meetings used up the cap, cluster 0 would still be reached and the result
  // would not be empty.
  o.max_clusters = 2;
  // Nearest to c's pixel are clusters 2 and 1, both failing; cluster 0 lies third.
  EXPECT_TRUE(nearby_cluster_tracks(rig.images(), clusters, 0, rig.pixel(0, c), o)->empty());
  (void)at;
}

}  // namespace clusters_test
}  // namespace orvane_core::bench::nearby
