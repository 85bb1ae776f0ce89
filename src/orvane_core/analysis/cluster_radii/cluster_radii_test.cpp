/*
 * Checks the radius arithmetic, the selection of the widest clusters and the refusals of the file
 * form. The array tests share kStarts and kShapes, whose clusters read 12 and 9 at refine radius
 * 4. cluster_file wraps the same arrays in a parsed file, so the file form must give the same two
 * numbers, and the refusal test then removes one part after another from copies of it.
 */
#include "orvane_core/analysis/cluster_radii/cluster_radii.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane_matches_format/matches_types.hpp"

namespace orvane_core::analysis::cluster_radii {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Two clusters: members of isotropic scale 3 and 1, then one of scale 2.25, at refine radius 4.
const std::vector<std::uint32_t> kStarts{0, 2, 3};
// Four values per member: a scale of 3 has column norms 3 and 3, so at refine radius 4 it reads (3
// + 3) · 2 = 12. The other two read 4 and 9.
const std::vector<float> kShapes{3, 0, 0, 3, 1, 0, 0, 1, 2.25f, 0, 0, 2.25f};

TEST(ClusterRadii, AClusterReadsItsWidestMember) {
  EXPECT_EQ(cluster_radii(kStarts, kShapes, 4.0f), (std::vector<float>{12.0f, 9.0f}));
  EXPECT_EQ(member_radii(kShapes, 4.0f), (std::vector<float>{12.0f, 4.0f, 9.0f}));
  // Column norms: (3, 4) and (0, 2) give 5 and 2, times half of 2.
  EXPECT_EQ(member_radii(std::vector<float>{3, 0, 4, 2}, 2.0f), std::vector<float>{7.0f});
}

TEST(ClusterRadii, EdgeCasesOfTheBackbone) {
  // No starts and a single start both describe zero clusters, whatever the shapes hold.
  EXPECT_TRUE(cluster_radii({}, kShapes, 4.0f).empty());
  EXPECT_TRUE(cluster_radii(std::vector<std::uint32_t>{0}, kShapes, 4.0f).empty());
  // A negative refine radius makes every member negative, so every cluster reads 0.
  EXPECT_EQ(cluster_radii(kStarts, kShapes, -6.0f), (std::vector<float>{0.0f, 0.0f}));
  // A closing offset past the members is cut; an inverted range is empty.
  EXPECT_EQ(cluster_radii(std::vector<std::uint32_t>{0, 1, 9}, kShapes, 4.0f), (std::vector<float>{12.0f, 9.0f}));
  // Cluster 0 spans 2 to 1 and is empty. Cluster 1 spans 1 to 3 and takes the larger of 4 and 9.
  EXPECT_EQ(cluster_radii(std::vector<std::uint32_t>{2, 1, 3}, kShapes, 4.0f), (std::vector<float>{0.0f, 9.0f}));
  // Eight and nine values are the same two members.
  std::vector<float> nine(kShapes.begin(), kShapes.begin() + 8);
  // Taken while the vector still holds eight values; the ninth is added afterwards, and 9 / 4 is
  // still 2 members in integer division.
  const auto eight = member_radii(nine, 1.0f);
  nine.push_back(100.0f);
  EXPECT_EQ(member_radii(nine, 1.0f), eight);
  // A NaN member never counts.
  const std::vector<float> with_nan{kNaN, 0, 0, 1, 1, 0, 0, 1};
  EXPECT_TRUE(std::isnan(member_radii(with_nan, 2.0f)[0]));
  // The second member reads (1 + 1) · 1 = 2 and decides the cluster.
  EXPECT_EQ(cluster_radii(std::vector<std::uint32_t>{0, 2}, with_nan, 2.0f), std::vector<float>{2.0f});
  // With the NaN member alone the cluster keeps its starting value 0 and does not become NaN.
  EXPECT_EQ(cluster_radii(std::vector<std::uint32_t>{0, 1}, with_nan, 2.0f), std::vector<float>{0.0f});
}

TEST(ClusterRadii, CoarsestIdsChooseByRadiusAndReturnAscending) {
  const std::vector<float> radii{1.0f, 3.0f, 3.0f, 2.0f};
  EXPECT_EQ(coarsest_by_radius(radii, 2), (std::vector<std::uint32_t>{1, 2}));
  // Ids 1 and 2 tie at 3, and the lower id takes the one place.
  EXPECT_EQ(coarsest_by_radius(radii, 1), std::vector<std::uint32_t>{1});
  EXPECT_EQ(coarsest_by_radius(radii, 3), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(coarsest_by_radius(radii, 0).empty());
  EXPECT_EQ(coarsest_by_radius(radii, 10), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // The NaN has the lower id and still loses, since the NaN rule comes before the id rule.
  EXPECT_EQ(coarsest_by_radius(std::vector<float>{kNaN, 0.5f}, 1), std::vector<std::uint32_t>{1});
  // The one number is chosen first; the second place goes to the lower of the two NaN ids.
  EXPECT_EQ(coarsest_by_radius(std::vector<float>{kNaN, 0.5f, kNaN}, 2), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(coarsest_cluster_ids(kStarts, kShapes, 4.0f, 1), std::vector<std::uint32_t>{0});
}

// The expected radii 12 and 9 need a refine radius of 4, so this fixture relies on a patch_size of
// 8 being read as a radius of 4.
orvane_matches_format::MatchesData cluster_file() {
  orvane_matches_format::MatchesData m;
  m.clusters.emplace();
  m.clusters->cluster_starts = kStarts;
  m.clusters->member_images = {0, 1, 2};
  m.clusters->member_features = {0, 0, 0};
  // Three members of 2 by 2 values, matching the 12 floats of kShapes.
  m.clusters->member_affine_shapes = orvane_matches_format::NdArray<float>{{3, 2, 2}, kShapes};
  m.cluster_patches.emplace();
  m.cluster_patches->refine_options = orvane_archive_io::JsonValue::Object{{"patch_size", 8.0}};
  return m;
}

TEST(ClusterRadii, TheFileFormReadsTheRefineRadiusAndRefusesInOrder) {
  auto m = cluster_file();
  EXPECT_EQ(cluster_radii_from_matches(m).value(), (std::vector<float>{12.0f, 9.0f}));
  EXPECT_EQ(coarsest_cluster_ids_from_matches(m, 1).value(), std::vector<std::uint32_t>{0});

  using K = ClusterRadiiError::Kind;
  // Calls error() directly, so it may be used only on input that is refused.
  const auto refusal = [](const orvane_matches_format::MatchesData& d) { return cluster_radii_from_matches(d).error(); };
  auto no_radius = m;
  // The section is present but holds neither of the two keys, which is a different refusal from a
  // missing section.
  no_radius.cluster_patches->refine_options = orvane_archive_io::JsonValue::Object{{"window", "gaussian"}};
  EXPECT_EQ(refusal(no_radius).kind, K::NoRefineRadius);
  EXPECT_EQ(refusal(no_radius).message(),
            "this .matches file's cluster_patches/ refine options record neither patch_size nor radius, so the "
            "stored shapes have no scale");
  auto no_patches = m;
  no_patches.cluster_patches.reset();
  EXPECT_EQ(refusal(no_patches).message(),
            "this .matches file carries no cluster_patches/ section: the refine radius the stored shapes are "
            "expressed against lives there");
  // Missing shapes are named before the missing cluster-patches section.
  no_patches.clusters->member_affine_shapes.reset();
  EXPECT_EQ(refusal(no_patches).message(),
            "this .matches file's clusters carry no member affine shapes, so there is no extent to read a radius "
            "off");
  // The cluster-patches section is supplied, so the missing clusters are what this input is
  // refused for.
  orvane_matches_format::MatchesData pairs;
  pairs.pairs.emplace();
  pairs.cluster_patches = m.cluster_patches;
  EXPECT_EQ(refusal(pairs).message(),
            "this .matches file carries no clusters/ section: a cluster radius needs the cluster backbone, not "
            "pairwise matches");
  // The id form hands on the error of the radius form unchanged.
  EXPECT_EQ(coarsest_cluster_ids_from_matches(pairs, 1).error().kind, K::NoClusters);
}

}  // namespace
}  // namespace orvane_core::analysis::cluster_radii
