/*
 * Builds a six-member cluster file in memory and checks what becomes of it: which inputs are
 * refused, how members find their images, what a radius query returns and how cluster patches fill
 * in scores, statuses and references. The cases vary the same small file, whose members in a.jpg
 * lie on one row at x = 10, 12 and 14, so the distances can be read off directly.
 */
#include "orvane_core/bench/track_at_pixel/neighbourhood/matches_clusters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "orvane_matches_format/matches_types.hpp"

namespace orvane_core::bench::track_at_pixel::neighbourhood {
namespace matches_clusters_test {

namespace mf = orvane_matches_format;

// File images "a.jpg", "b.jpg", "zz.jpg". Cluster 0: two members in a.jpg at (10, 10) and (12, 10) and
// one in zz.jpg; cluster 1: a.jpg (14, 10) and b.jpg (10, 10); cluster 2: one member whose image index
// lies outside the file's table.
mf::MatchesData clusters_file() {
  mf::MatchesData d;
  d.image_names = {"a.jpg", "b.jpg", "zz.jpg"};
  mf::ClustersData c;
  c.cluster_starts = {0, 3, 5, 6};
  // Indexes into the file's own image names, not the reconstruction's; 9 has no entry there.
  c.member_images = {0, 0, 2, 0, 1, 9};
  c.member_features = {0, 1, 2, 3, 4, 5};
  c.member_positions = mf::NdArray<float>{{6, 2}, {10, 10, 12, 10, 10, 10, 14, 10, 10, 10, 3, 3}};
  std::vector<float> shapes;
  // The first element is the member's number, so a shape read from the wrong member shows up.
  for (int m = 0; m < 6; ++m) shapes.insert(shapes.end(), {1.0f * m, 2.0f, 3.0f, 4.0f});
  c.member_affine_shapes = mf::NdArray<float>{{6, 2, 2}, shapes};
  d.clusters = c;
  return d;
}

// The repeated a.jpg tests that the first match wins, and x.jpg shifts the numbering so that file
// and reconstruction indexes differ.
const std::vector<std::string> kNames{"x.jpg", "a.jpg", "a.jpg", "b.jpg"};

TEST(MatchesClusters, APairsFileIsRefusedBeforeAnythingElseIsRead) {
  mf::MatchesData pairs;
  pairs.pairs = mf::PairsData{};
  const auto r = MatchesClusters::create(pairs, kNames);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the .matches file stores image pairs, not clusters; run `vyo match --cluster` and `vyo "
            "cluster-patches` to make one that does");
  // The positions are still there: one missing geometry column is enough for the refusal.
  auto bare = clusters_file();
  bare.clusters->member_affine_shapes.reset();
  EXPECT_EQ(MatchesClusters::create(bare, kNames).error().message(),
            "the .matches clusters carry no member positions or shapes");
}

TEST(MatchesClusters, MembersMapByFirstEqualNameAndClustersComeOnceAtTheirNearestMember) {
  const auto mc = MatchesClusters::create(clusters_file(), kNames);
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->image_count(), 4u);
  const auto members = mc->members();
  EXPECT_EQ(members[0].image, std::optional<std::uint32_t>(1));  // the first "a.jpg"
  EXPECT_EQ(members[4].image, std::optional<std::uint32_t>(3));
  EXPECT_FALSE(members[2].image);  // "zz.jpg" is not in the reconstruction
  EXPECT_FALSE(members[5].image);  // outside the file's image table
  // Member 3 was written as 3, 2, 3, 4, which fills the shape row by row.
  EXPECT_EQ(members[3].shape, (std::array<std::array<double, 2>, 2>{{{3.0, 2.0}, {3.0, 4.0}}}));
  // Image 2 is the second a.jpg, whose members all went to image 1.
  EXPECT_TRUE(mc->image_members(2).empty());
  EXPECT_EQ(std::vector<std::uint32_t>(mc->image_members(1).begin(), mc->image_members(1).end()),
            (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(std::vector<std::uint32_t>(mc->member_cluster().begin(), mc->member_cluster().end()),
            (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 2}));

  // Members 0, 1 and 3 lie 0, 2 and 4 px away. The first two belong to cluster 0 and merge into
  // one row that keeps member 0.
  const auto rows = mc->near(1, {10.0, 10.0}, 4.0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].cluster, 0u);
  EXPECT_EQ(rows[0].member, 0u);
  EXPECT_EQ(rows[0].distance_px, 0.0);
  // The range covers every member, the unmapped one included.
  EXPECT_EQ(rows[0].members_begin, 0u);
  EXPECT_EQ(rows[0].members_end, 3u);
  EXPECT_EQ(rows[1].cluster, 1u);
  EXPECT_EQ(rows[1].distance_px, 4.0);  // inclusive
  EXPECT_EQ(mc->near(1, {10.0, 10.0}, 3.99).size(), 1u);
  // Two clusters at one distance are both kept.
  const auto tie = mc->near(1, {13.0, 10.0}, 1.0);
  // The members at x = 12 and 14 are both 1 px from 13. Which cluster comes first is left open, so
  // the test compares the rows without naming an order.
  ASSERT_EQ(tie.size(), 2u);
  EXPECT_EQ(tie[0].distance_px, tie[1].distance_px);
  EXPECT_NE(tie[0].cluster, tie[1].cluster);
  // Image 2 exists but has no members, and 7 lies beyond the four names; both give no rows,
  // however wide the radius.
  EXPECT_TRUE(mc->near(2, {10.0, 10.0}, 100.0).empty());
  EXPECT_TRUE(mc->near(7, {10.0, 10.0}, 100.0).empty());
}

TEST(MatchesClusters, ClusterPatchesGiveStatusesScoresAndReferences) {
  auto d = clusters_file();
  const auto plain = MatchesClusters::create(d, kNames);
  ASSERT_TRUE(plain);
  for (const ClusterMember& m : plain->members()) {
    EXPECT_EQ(m.status, 5);
    EXPECT_TRUE(std::isnan(m.zncc));
  }
  for (const auto& r : plain->references()) EXPECT_FALSE(r);

  mf::ClusterPatchData p;
  // One entry per cluster, holding a member number of the whole file: 5 is the sole member of
  // cluster 2.
  p.reference_members = {1, mf::NO_REFERENCE, 5};
  // One entry per member, as in the score column; create checks both lengths.
  p.member_status = {1, 0, 2, 3, 0, 0};
  p.member_zncc = {0.5f, 1.0f, 0.25f, 0.75f, 1.0f, 1.0f};
  p.member_shift_px.assign(6, 0.0f);
  p.member_consistency_residual.assign(6, 0.0f);
  d.cluster_patches = p;
  const auto mc = MatchesClusters::create(d, kNames);
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->references()[0], std::optional<std::uint32_t>(1));
  EXPECT_FALSE(mc->references()[1]);
  EXPECT_EQ(mc->references()[2], std::optional<std::uint32_t>(5));
  EXPECT_EQ(mc->members()[2].status, 2);
  // 0.75 is exact in float, so widening to double allows an exact comparison.
  EXPECT_EQ(mc->members()[3].zncc, 0.75);
  // A rejected member still counts.
  EXPECT_EQ(mc->near(1, {14.0, 10.0}, 0.0).size(), 1u);
}

}  // namespace matches_clusters_test
}  // namespace orvane_core::bench::track_at_pixel::neighbourhood
