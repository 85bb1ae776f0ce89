/*
 * Feeds hand-made clusters through the real cluster lookup and then through cluster_sightings,
 * comparing the carried pixels exactly. one_cluster packs a list of members into the file's data
 * layout, and Carry runs the lookup and the carrying for queried image 0. Small whole-number
 * shapes and positions keep the expected results easy to work out by hand. One test covers mapping
 * and selection, the other the limits.
 */
#include "orvane_core/bench/track_at_pixel/members/cluster_sightings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "orvane_core/bench/nearby/nearby_test_support.hpp"
#include "orvane_matches_format/matches_types.hpp"

namespace orvane_core::bench::track_at_pixel::members {
namespace cluster_sightings_test {

namespace mf = orvane_matches_format;
using nearby::Sighting;

// The shape is row by row: {a, b, c, d} stands for the matrix [[a, b], [c, d]].
struct Member {
  std::uint32_t image;
  float x, y;
  std::array<float, 4> shape;
  std::uint8_t status;
  float zncc;
};

// One cluster of these members over the images "q.jpg", "b.jpg", "c.jpg".
mf::MatchesData one_cluster(const std::vector<Member>& members) {
  mf::MatchesData d;
  d.image_names = {"q.jpg", "b.jpg", "c.jpg"};
  mf::ClustersData c;
  // Two boundaries make one cluster, covering members 0 up to the end of the list.
  c.cluster_starts = {0, static_cast<std::uint32_t>(members.size())};
  std::vector<float> positions, shapes;
  mf::ClusterPatchData p;
  // Member 0 is the reference, so the tests list the anchor first with status 0.
  p.reference_members = {0};
  for (std::uint32_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    c.member_images.push_back(m.image);
    c.member_features.push_back(i);
    positions.insert(positions.end(), {m.x, m.y});
    shapes.insert(shapes.end(), m.shape.begin(), m.shape.end());
    p.member_status.push_back(m.status);
    p.member_zncc.push_back(m.zncc);
    p.member_shift_px.push_back(0.0F);
    p.member_consistency_residual.push_back(0.0F);
  }
  c.member_positions = mf::NdArray<float>{{members.size(), 2}, positions};
  c.member_affine_shapes = mf::NdArray<float>{{members.size(), 2, 2}, shapes};
  d.clusters = c;
  d.cluster_patches = p;
  return d;
}

// Same names in the same order as in one_cluster, so an image number means the same image on both
// sides.
const std::vector<std::string> kNames{"q.jpg", "b.jpg", "c.jpg"};
constexpr std::array<float, 4> kIdentity{1, 0, 0, 1};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Carry {
  // Supplies three views, one per image name; their sizes set the border limits.
  nearby::test_rig::Rig rig{std::vector<nearby::test_rig::RigidTransform>(3)};
  ClusterSightings operator()(const std::vector<Member>& members, const neighbourhood::Vec2& pixel,
                              const ClustersOptions& options = {}) const {
    const auto clusters = neighbourhood::MatchesClusters::create(one_cluster(members), kNames);
    EXPECT_TRUE(clusters.has_value());
    // The 40 px search must find the cluster, so the test pixels stay well within that distance of
    // the anchor.
    const auto near = clusters->near(0, pixel, 40.0);
    EXPECT_EQ(near.size(), 1U);
    return cluster_sightings(*clusters, rig.views(), 0, pixel, near.at(0), options);
  }
};

TEST(ClusterSightings, CarriesThePixelThroughEachKeptMembersFrame) {
  const Carry run;
  const std::vector<Member> members{
      {0, 100, 100, {2, 0, 0, 2}, 0, 1.0F},   // the anchor: scale 2
      {1, 200, 50, kIdentity, 1, 0.6F},
      {1, 300, 60, kIdentity, 1, 0.9F},       // better in the same image: replaces
      {2, 50, 50, kIdentity, 2, 1.0F},        // rejected
      {2, 10, 10, {0, -1, 1, 0}, 0, kNaN},    // a NaN ZNCC scores 1
      {0, 400, 400, kIdentity, 1, 1.0F},      // the queried image
  };
  // (4, 2) from the anchor is (2, 1) in its frame.
  const ClusterSightings s = run(members, {104.0, 102.0});
  EXPECT_EQ(s.scale, 2.0);
  // Image 1 gets (300 + 2, 60 + 1). In image 2 the quarter turn maps (2, 1) to (-1, 2), which
  // added to (10, 10) gives (9, 12).
  EXPECT_EQ(s.sightings, (std::vector<Sighting>{{1, {302.0, 61.0}}, {2, {9.0, 12.0}}}));

  auto tie = members;
  tie[2].zncc = 0.6F;
  // With both scores at 0.6 the first member of image 1 stays: (200 + 2, 50 + 1).
  EXPECT_EQ(run(tie, {104.0, 102.0}).sightings, (std::vector<Sighting>{{1, {202.0, 51.0}}, {2, {9.0, 12.0}}}));
}

TEST(ClusterSightings, BarsOnTheAnchorAndTheBorder) {
  const Carry run;
  // At the anchor itself every member's own position is the carried pixel.
  const std::vector<Member> border{
      {0, 100, 100, kIdentity, 0, 1.0F}, {1, 2, 100, kIdentity, 1, 1.0F}, {2, 638, 100, kIdentity, 1, 1.0F}};
  EXPECT_EQ(run(border, {100.0, 100.0}).sightings, (std::vector<Sighting>{{1, {2.0, 100.0}}}));

  const std::vector<Member> far{{0, 100, 100, kIdentity, 0, 1.0F}, {1, 50, 100, kIdentity, 1, 1.0F}};
  ClustersOptions options;
  options.max_offset_in_scales = 15.0;
  EXPECT_EQ(run(far, {115.0, 100.0}, options).sightings, (std::vector<Sighting>{{1, {65.0, 100.0}}}))
      << "a distance exactly at the bar passes";
  // The anchor's scale is 1, so 15.5 px is 15.5 scales. That is inside the 40 px search, so it is
  // the scale bar that empties the result.
  EXPECT_TRUE(run(far, {115.5, 100.0}, options).sightings.empty());

  // The determinant is 1·4 − 2·2 = 0, so the shape has no inverse even though the pixel lies on
  // the anchor.
  const std::vector<Member> singular{{0, 100, 100, {1, 2, 2, 4}, 0, 1.0F}, {1, 50, 100, kIdentity, 1, 1.0F}};
  EXPECT_TRUE(run(singular, {100.0, 100.0}).sightings.empty());
}

}  // namespace cluster_sightings_test
}  // namespace orvane_core::bench::track_at_pixel::members
