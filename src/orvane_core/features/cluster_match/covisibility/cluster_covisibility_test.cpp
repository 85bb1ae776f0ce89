/*
 * Checks the covisibility tables and their queries on small backbones whose counts can be worked
 * out by hand. Most tests describe clusters with a chainable builder, turn them into tables
 * through one helper and compare exact values; refusals and matches records call the factories
 * directly. Tests with positions either use clusters whose outcome no seed can change, or compare
 * whole builds under equal and different seeds. The last test compares a build on one thread with
 * an unrestricted one.
 */
#include "orvane_core/features/cluster_match/covisibility/cluster_covisibility.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_matches_format/matches_types.hpp"

namespace orvane_core::features::cluster_match::covisibility {
namespace {

using ::testing::ElementsAre;
using Pos = std::array<float, 2>;

// Collects clusters in the flat form the factory takes. `starts` opens with 0 and gains one
// closing offset per cluster, and `positions` grows along with `images`, so the spans are parallel
// even when a test gives no positions.
struct Backbone {
  std::vector<std::uint32_t> starts{0};
  std::vector<std::uint32_t> images;
  std::vector<Pos> positions;

  Backbone& cluster(std::vector<std::uint32_t> members, std::vector<Pos> pos = {}) {
    for (std::size_t k = 0; k < members.size(); ++k) {
      images.push_back(members[k]);
      // The fallback x is the member's running number, counted after the push: the first member
      // lies at (1, 0), the second at (2, 0), so default positions never coincide.
      positions.push_back(k < pos.size() ? pos[k] : Pos{static_cast<float>(images.size()), 0.0f});
    }
    starts.push_back(static_cast<std::uint32_t>(images.size()));
    return *this;
  }
};

// A refused input is recorded as a test failure and yields an empty object, so the calling test
// runs on. Positions are passed only on request; without them there are neither sampled tables nor
// a neighbourhood.
ClusterCovisibility build(const Backbone& b, std::size_t n, bool with_positions = false,
                          std::uint64_t seed = 0,
                          std::optional<std::vector<std::uint8_t>> mask = std::nullopt) {
  std::optional<std::span<const std::uint8_t>> mask_view;
  if (mask) mask_view = std::span<const std::uint8_t>(*mask);
  std::optional<std::span<const Pos>> pos;
  if (with_positions) pos = std::span<const Pos>(b.positions);
  auto r = ClusterCovisibility::from_clusters_with_positions(b.starts, b.images, mask_view, n, pos, seed);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : ClusterCovisibility{};
}

// Row 0 of the counts is [0, 5, 5, 0].
ClusterCovisibility five_five() {
  // Five equal clusters over four images: every pair among 0, 1 and 2 shares 5, and image 3 stays
  // isolated.
  Backbone b;
  for (int k = 0; k < 5; ++k) b.cluster({0, 1, 2});
  return build(b, 4);
}

TEST(ClusterCovisibility, EmptyRecord) {
  // A single offset of 0 means no clusters. With zero images as well, each query has to cope with
  // empty tables, and `reach` has to give 0.0 rather than divide by zero.
  const std::vector<std::uint32_t> starts{0};
  auto r = ClusterCovisibility::from_clusters_with_positions(starts, {}, std::nullopt, 0, std::nullopt, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->counts.empty());
  EXPECT_TRUE(r->thin(4.0).empty());
  EXPECT_TRUE(r->thin_to(3).empty());
  EXPECT_TRUE(r->sweep_order().empty());
  EXPECT_EQ(r->reach({}, 8), 0.0);
  EXPECT_FALSE(r->next_seed_image_group(std::span<bool>(), {}));
}

TEST(ClusterCovisibility, ChecksInOrderWithTheBoundFirst) {
  // Returns the refusal's message. Several inputs below break more than one rule, so the message
  // shows which check ran first.
  const auto refuse = [](std::vector<std::uint32_t> starts, std::vector<std::uint32_t> images,
                         std::optional<std::vector<std::uint8_t>> mask, std::optional<std::vector<Pos>> pos,
                         std::size_t n) {
    std::optional<std::span<const std::uint8_t>> mask_view;
    if (mask) mask_view = std::span<const std::uint8_t>(*mask);
    std::optional<std::span<const Pos>> pos_view;
    if (pos) pos_view = std::span<const Pos>(*pos);
    auto r = ClusterCovisibility::from_clusters_with_positions(starts, images, mask_view, n, pos_view, 0);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().message();
  };
  const std::string bad_starts =
      "cluster_starts must be non-empty, non-decreasing, start at 0, and end at the member count M (2)";
  // Bad offsets and image 9 come along with 5000 images, and the bound is still reported. 5000 ·
  // 5000 · 4 bytes is 100,000,000, or 95 in whole MiB.
  EXPECT_EQ(
      refuse({1, 2}, {0, 9}, std::nullopt, std::nullopt, 5000),
      "num_images (5000) exceeds the dense covisibility bound (4096); the dense u32 matrix would need 95 MB "
      "\u2014 a sparse backend is required beyond this");
  EXPECT_EQ(
      refuse({0, 2}, {0, 1}, std::nullopt, std::nullopt, 4097),
      "num_images (4097) exceeds the dense covisibility bound (4096); the dense u32 matrix would need 64 MB "
      "\u2014 a sparse backend is required beyond this");
  // The four bad forms are: no offsets, a first offset other than 0, a decrease, and an end that
  // misses the member count.
  EXPECT_EQ(refuse({}, {0, 1}, std::nullopt, std::nullopt, 3), bad_starts);
  EXPECT_EQ(refuse({1, 2}, {0, 1}, std::nullopt, std::nullopt, 3), bad_starts);
  EXPECT_EQ(refuse({0, 2, 1}, {0, 1}, std::nullopt, std::nullopt, 3), bad_starts);
  EXPECT_EQ(refuse({0, 1}, {0, 1}, std::vector<std::uint8_t>{1}, std::nullopt, 3), bad_starts);
  // Mask, positions and image 9 are all wrong here and the mask is named; the next two calls
  // remove one fault at a time.
  EXPECT_EQ(refuse({0, 2}, {0, 9}, std::vector<std::uint8_t>{1}, std::vector<Pos>{{0, 0}}, 3),
            "member_accepted (1) must be parallel to member_images (2)");
  EXPECT_EQ(refuse({0, 2}, {0, 9}, std::nullopt, std::vector<Pos>{{0, 0}}, 3),
            "positions_xy (1) must be parallel to member_images (2)");
  EXPECT_EQ(refuse({0, 2}, {0, 9}, std::nullopt, std::nullopt, 3),
            "member image index 9 is out of range for 3 images");
}

TEST(ClusterCovisibility, TheBoundItselfIsAccepted) {
  // 4095 is the last index allowed with 4096 images, so the two cells read below are the far ends
  // of the first and last rows.
  const std::vector<std::uint32_t> starts{0, 2}, images{0, 4095};
  auto r =
      ClusterCovisibility::from_clusters_with_positions(starts, images, std::nullopt, 4096, std::nullopt, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->row(0)[4095], 1u);
  EXPECT_EQ(r->row(4095)[0], 1u);
}

TEST(ClusterCovisibility, ACountsAtMostOnePerClusterAndOnlyAcrossImages) {
  Backbone b;
  // The first cluster adds 1 to (0, 1) despite its repeated image, the second adds nothing, and
  // the third adds 1 to each of its three pairs. That makes (0, 1) 2 and the other two pairs 1.
  b.cluster({0, 0, 1}).cluster({2, 2}).cluster({0, 1, 2});
  const auto cov = build(b, 3);
  EXPECT_THAT(cov.counts, ElementsAre(0, 2, 1, 2, 0, 1, 1, 1, 0));
  // A mask that keeps one member of the last cluster leaves it adding nothing.
  const auto masked = build(b, 3, false, 0, std::vector<std::uint8_t>{1, 1, 1, 1, 1, 0, 0, 1});
  EXPECT_THAT(masked.counts, ElementsAre(0, 1, 0, 1, 0, 0, 0, 0, 0));
}

TEST(ClusterCovisibility, RankKeepsDuplicatesAndBreaksTiesBySmallerIndex) {
  const auto cov = five_five();
  // Image 3 shares nothing and drops out; 1 and 2 tie at 5, so the smaller index leads and both
  // copies of 1 stay.
  EXPECT_THAT(cov.rank_by_covisibility(0, std::vector<std::uint32_t>{3, 1, 2, 1}), ElementsAre(1, 1, 2));
  EXPECT_TRUE(cov.rank_by_covisibility(0, std::vector<std::uint32_t>{0, 3}).empty());
  EXPECT_THROW(cov.rank_by_covisibility(0, std::vector<std::uint32_t>{4}), orvane::ContractViolation);
  EXPECT_THROW(cov.row(4), orvane::ContractViolation);
}

TEST(ClusterCovisibility, ReachCountsTheSubsetItself) {
  const auto isolated = build(Backbone{}, 4);
  // Image 2 has no partners but counts itself, one of four. A threshold of 0 in the next check is
  // met by every image.
  EXPECT_EQ(isolated.reach(std::vector<std::uint32_t>{2}, 8), 0.25);
  EXPECT_EQ(isolated.reach(std::vector<std::uint32_t>{2}, 0), 1.0);
  const auto cov = five_five();
  // Images 1 and 2 share exactly 5 with image 0, so the threshold is inclusive: three of four. At
  // 6 only image 0 itself is left.
  EXPECT_EQ(cov.reach(std::vector<std::uint32_t>{0}, 5), 0.75);
  EXPECT_EQ(cov.reach(std::vector<std::uint32_t>{0}, 6), 0.25);
  EXPECT_THROW(cov.reach(std::vector<std::uint32_t>{4}, 1), orvane::ContractViolation);
}

TEST(ClusterCovisibility, ThinKeepsTheBandFromAnEighthOfTauUpToTau) {
  // Image 0 shares 8 clusters with 1, 1 with 2 and nothing with 3.
  Backbone b;
  for (int k = 0; k < 8; ++k) b.cluster({0, 1});
  b.cluster({0, 2});
  const auto cov = build(b, 4);
  EXPECT_THAT(cov.sweep_order(), ElementsAre(0, 1, 2, 3));
  // tau 8: 1 shares exactly tau (dropped), 2 shares exactly tau/8 (joins), 3 shares nothing.
  EXPECT_THAT(cov.thin(8.0), ElementsAre(0, 2));
  // The band is now [1.125, 9): image 1 joins with 8, while image 2 falls short with 1.
  EXPECT_THAT(cov.thin(9.0), ElementsAre(0, 1));
  // Neither 0 nor NaN leaves a count inside the band, but the first image is kept without a test.
  EXPECT_THAT(cov.thin(0.0), ElementsAre(0));
  EXPECT_THAT(cov.thin(std::numeric_limits<double>::quiet_NaN()), ElementsAre(0));
  // Starting from image 3, which shares nothing, the best count of 0 and 1 is 0, below the lower
  // edge of 1.
  EXPECT_THAT(cov.thin_in_order(std::vector<std::uint32_t>{3, 0, 1}, 8.0), ElementsAre(3));
}

TEST(ClusterCovisibility, SweepOrderPutsImagesWithoutSampledPartnersFirst) {
  // Pair (0, 1) lies 10 apart, (1, 2) 1 apart; image 3 has no sample.
  Backbone b;
  // Two-member clusters have just one pair to draw, so the isolations hold for any seed. Image 1
  // takes the smaller of its distances 10 and 1.
  b.cluster({0, 1}, {{0, 0}, {10, 0}}).cluster({1, 2}, {{0, 0}, {0, 1}});
  const auto cov = build(b, 4, true);
  // Isolations: 0 -> 10, 1 -> 1, 2 -> 1, 3 -> inf.
  EXPECT_THAT(cov.sweep_order(), ElementsAre(3, 0, 1, 2));
}

TEST(ClusterCovisibility, ThinToBisectsTauUpToTheMedianPeak) {
  // A star: image k shares 2k clusters with image 0. thin(tau) keeps 0 and every k with 2k < tau.
  Backbone b;
  for (std::uint32_t k = 1; k <= 5; ++k)
    for (std::uint32_t c = 0; c < 2 * k; ++c) b.cluster({0, k});
  // Images 1 to 5 share nothing with each other, so only their count with image 0 decides. Three
  // images need tau above 4 and at most 6.
  const auto cov = build(b, 6);
  EXPECT_THAT(cov.thin_to(3), ElementsAre(0, 1, 2));
  // Peaks 10, 2, 4, 6, 8, 10: median 7, so the largest subset met keeps k = 1..3, though tau 9 would
  // keep one more.
  EXPECT_THAT(cov.thin_to(100), ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(cov.thin(9.0), ElementsAre(0, 1, 2, 3, 4));
  // The first image is always kept, so one image is the closest a target of 0 can get.
  EXPECT_THAT(cov.thin_to(0), ElementsAre(0));
}

TEST(ClusterCovisibility, ThinToWithAMedianPeakOfZeroKeepsTheFirstImage) {
  Backbone b;
  // The row peaks are 16, 16, 0, 0, 0 with median 0, so the upper end of the search lies below its
  // lower end of 1. A tau of 17 would keep image 1 as well, which shows that the search stays
  // under it.
  for (int c = 0; c < 16; ++c) b.cluster({0, 1});
  const auto cov = build(b, 5);
  EXPECT_THAT(cov.thin_to(100), ElementsAre(0));
  EXPECT_THAT(cov.thin(17.0), ElementsAre(0, 1));
}

TEST(ClusterCovisibility, SeedGroupsGrowFromTheStrongestEdge) {
  // Counts: (0,1) 10, (0,2) 9, (1,2) 9, (2,3) 10, (3,4) 8.
  Backbone b;
  for (int k = 0; k < 9; ++k) b.cluster({0, 1, 2});
  b.cluster({0, 1});
  for (int k = 0; k < 10; ++k) b.cluster({2, 3});
  for (int k = 0; k < 8; ++k) b.cluster({3, 4});
  const auto cov = build(b, 5);
  std::array<bool, 5> storage{};
  std::span<bool> excluded(storage);
  // Equal edges (0,1) and (2,3): the first in row-major order seeds.
  auto g = cov.next_seed_image_group(excluded, {3, 8});
  ASSERT_TRUE(g);
  // Image 2 scores min(9, 9) = 9 against the seed pair; image 3 shares nothing with 0 or 1 and
  // scores 0.
  EXPECT_THAT(g->images, ElementsAre(0, 1, 2));
  EXPECT_EQ(g->seed_pair, std::pair(0u, 1u));
  EXPECT_EQ(g->seed_shared, 10u);
  EXPECT_THAT(g->pair_shared, ElementsAre(10, 9, 9));
  EXPECT_FALSE(g->pair_displacement_magnitude);
  // The same mask goes into the next call, which therefore sees only images 3 and 4.
  EXPECT_THAT(storage, ElementsAre(true, true, true, false, false));
  // (3, 4) shares exactly min_shared.
  g = cov.next_seed_image_group(excluded, {3, 8});
  ASSERT_TRUE(g);
  EXPECT_THAT(g->images, ElementsAre(3, 4));
  // All five images are marked by now, so no open pair is left.
  EXPECT_FALSE(cov.next_seed_image_group(excluded, {3, 8}));

  std::array<bool, 5> fresh{};
  std::span<bool> mask(fresh);
  // The strongest edge has 10, one below the threshold, and the mask has to stay clear.
  EXPECT_FALSE(cov.next_seed_image_group(mask, {5, 11}));
  EXPECT_THAT(fresh, ElementsAre(false, false, false, false, false));
  // A group size of 2 or less leaves the seed pair.
  for (const std::size_t size : {0, 1, 2}) {
    std::array<bool, 5> m{};
    auto pair = cov.next_seed_image_group(std::span<bool>(m), {size, 1});
    ASSERT_TRUE(pair);
    EXPECT_THAT(pair->images, ElementsAre(0, 1));
  }
  std::array<bool, 4> short_mask{};
  EXPECT_THROW(cov.next_seed_image_group(std::span<bool>(short_mask), {}), orvane::ContractViolation);
}

TEST(ClusterCovisibility, SeedGroupsCarryTheNeighbourhoodsDisplacements) {
  Backbone b;
  // The points lie on one line at distances 0, 5 and 10. Pair (0, 1) has the same offset in both
  // clusters, so its mean stays (3, 4) with magnitude 5; the vectors run from the smaller image
  // index to the larger.
  b.cluster({0, 1, 2}, {{0, 0}, {3, 4}, {6, 8}}).cluster({0, 1}, {{0, 0}, {3, 4}});
  const auto cov = build(b, 4, true);
  std::array<bool, 4> m{};
  auto g = cov.next_seed_image_group(std::span<bool>(m), {5, 1});
  ASSERT_TRUE(g);
  EXPECT_THAT(g->images, ElementsAre(0, 1, 2));
  EXPECT_THAT(*g->pair_displacement_magnitude, ElementsAre(5.0f, 10.0f, 5.0f));
  EXPECT_THAT(*g->pair_displacement_vector, ElementsAre(Pos{3, 4}, Pos{6, 8}, Pos{3, 4}));
}

TEST(ClusterCovisibility, SamplingDependsOnTheSeedButCountsDoNot) {
  Backbone b;
  // Each cluster holds four different images, one of 0 to 2, then 3, 4, and 5 or 6, so no draw can
  // be lost to a pair within one image.
  for (int c = 0; c < 40; ++c)
    b.cluster(
        {static_cast<std::uint32_t>(c % 3), 3, 4, static_cast<std::uint32_t>(5 + c % 2)},
        {{0, 0}, {static_cast<float>(c), 1}, {2, static_cast<float>(c)}, {static_cast<float>(c * c), 7}});
  const auto a = build(b, 7, true, 1);
  const auto same = build(b, 7, true, 1);
  const auto other = build(b, 7, true, 2);
  EXPECT_EQ(a.displacement, same.displacement);
  EXPECT_NE(a.displacement, other.displacement);
  EXPECT_EQ(a.counts, other.counts);
  EXPECT_EQ(a.neighborhood, other.neighborhood);
  std::uint64_t samples = 0;
  for (const std::uint32_t s : a.displacement->sample_counts) samples += s;
  EXPECT_EQ(samples, 2u * 40u);  // one draw per cluster, all across images, stored in both cells
}

TEST(ClusterCovisibility, TwoMemberClustersAlwaysSampleTheirDistance) {
  Backbone b;
  // The distances are 5 and 1, so the mean is exactly 3.0 whichever member is drawn first. Cells 1
  // and 2 of the 2 × 2 table are (0, 1) and its mirror.
  b.cluster({0, 1}, {{0, 0}, {3, 4}}).cluster({0, 1}, {{1, 1}, {1, 2}});
  for (const std::uint64_t seed : {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull}) {
    const auto cov = build(b, 2, true, seed);
    EXPECT_EQ(cov.displacement->sample_counts[1], 2u);
    EXPECT_EQ(cov.displacement->mean_magnitude[1], 3.0);
    EXPECT_EQ(cov.displacement->mean_magnitude[2], 3.0);
  }
}

TEST(ClusterCovisibility, ASameImageClusterConsumesItsDrawsWithoutASample) {
  // With the same-image cluster first, the three-member cluster's draw comes from later generator output.
  Backbone tail;
  // The three possible pairs fall into different cells, so drawing another pair changes the
  // tables.
  tail.cluster({0, 1, 2}, {{0, 0}, {1, 0}, {0, 100}});
  Backbone lead;
  lead.cluster({3, 3}, {{0, 0}, {5, 5}}).cluster({0, 1, 2}, {{0, 0}, {1, 0}, {0, 100}});
  bool differs = false;
  // Under a single seed both backbones may happen to draw the same pair, so up to 16 seeds are
  // tried until one tells them apart.
  for (std::uint64_t seed = 0; seed < 16 && !differs; ++seed) {
    const auto a = build(tail, 4, true, seed);
    const auto b = build(lead, 4, true, seed);
    std::uint64_t in_b = 0;
    for (const std::uint32_t s : b.displacement->sample_counts) in_b += s;
    // Only the three-member cluster gives a sample, stored in both mirrored cells.
    EXPECT_EQ(in_b, 2u);
    EXPECT_EQ(b.displacement->sample_counts[3 * 4 + 3], 0u);
    differs = a.displacement != b.displacement;
  }
  EXPECT_TRUE(differs);
}

TEST(ClusterCovisibility, FromMatchesTakesReferenceAndKeptMembersAndPositions) {
  orvane_matches_format::MatchesData pairwise;
  pairwise.image_names = {"a", "b"};
  auto none = ClusterCovisibility::from_matches(pairwise, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().message(),
      "this .matches file carries no clusters/ section: cluster covisibility needs the cluster backbone, not "
      "pairwise matches");

  orvane_matches_format::MatchesData data;
  data.image_names = {"a", "b", "c"};
  orvane_matches_format::ClustersData clusters;
  clusters.cluster_starts = {0, 3};
  clusters.member_images = {0, 1, 2};
  clusters.member_features = {0, 0, 0};
  // Three rows of x, y: member 1 lies at (3, 4), 5 away from member 0, which the magnitude check
  // further down uses.
  clusters.member_positions = orvane_matches_format::NdArray<float>{{3, 2}, {0, 0, 3, 4, 9, 9}};
  data.clusters = clusters;
  auto all = ClusterCovisibility::from_matches(data, 0);
  ASSERT_TRUE(all);
  EXPECT_THAT(all->counts, ElementsAre(0, 1, 1, 1, 0, 1, 1, 1, 0));
  ASSERT_TRUE(all->neighborhood);

  orvane_matches_format::ClusterPatchData patches;
  // Code 2 rejects the third member, leaving a single pair from images 0 and 1.
  patches.member_status = {0, 1, 2};
  data.cluster_patches = patches;
  auto kept = ClusterCovisibility::from_matches(data, 0);
  ASSERT_TRUE(kept);
  EXPECT_THAT(kept->counts, ElementsAre(0, 1, 0, 1, 0, 0, 0, 0, 0));
  EXPECT_EQ(kept->neighborhood->pair_magnitude(0, 1)->second, 5.0);
  // Each further rejection code is put on the middle member, so only the pair (0, 2) may count.
  for (std::uint8_t code = 3; code <= 6; ++code) {
    data.cluster_patches->member_status = {0, code, 1};
    EXPECT_THAT(ClusterCovisibility::from_matches(data, 0)->counts, ElementsAre(0, 0, 1, 0, 0, 0, 1, 0, 0));
  }
}

TEST(ClusterCovisibility, BitIdenticalOnOneAndAllThreads) {
  Backbone b;
  // Clusters have 2 to 6 members, all from different images, since steps of 3 do not repeat modulo
  // 11 that soon.
  for (int c = 0; c < 200; ++c) {
    std::vector<std::uint32_t> members;
    std::vector<Pos> pos;
    for (int k = 0; k < 2 + c % 5; ++k) {
      members.push_back(static_cast<std::uint32_t>((c * 7 + k * 3) % 11));
      // These coordinates are mostly rounded in float, so adding them up in another order could
      // change the last bits and show in the exact comparisons.
      pos.push_back({static_cast<float>(c * 0.37 + k), static_cast<float>(k * 1.9 - c * 0.11)});
    }
    b.cluster(members, pos);
  }
  ClusterCovisibility one;
  // An arena of one thread confines any TBB work started inside the build to the calling thread.
  tbb::task_arena(1).execute([&] { one = build(b, 11, true, 42); });
  const auto all = build(b, 11, true, 42);
  EXPECT_EQ(one.counts, all.counts);
  EXPECT_EQ(one.displacement, all.displacement);
  EXPECT_EQ(one.neighborhood, all.neighborhood);
  EXPECT_EQ(one.thin_to(4), all.thin_to(4));
}

}  // namespace
}  // namespace orvane_core::features::cluster_match::covisibility
