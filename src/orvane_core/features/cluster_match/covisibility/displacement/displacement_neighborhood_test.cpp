/*
 * Tests the pair table through both constructors, its queries, the export and the refusals. The
 * inputs are small enough to work out by hand, and most expected means are exact in binary, so
 * doubles are compared for equality. Cluster cases go through a helper that expects success, while
 * refusal cases call the constructors directly and compare whole messages, which also pins the
 * order of the checks.
 */
#include "orvane_core/features/cluster_match/covisibility/displacement/displacement_neighborhood.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::cluster_match::covisibility::displacement {
namespace {

using ::testing::ElementsAre;
using Vec = std::array<double, 2>;
using Pos = std::array<float, 2>;

// Takes vectors by value so that braced lists can be passed; the spans handed on stay valid
// because the vectors live until the call returns. A refusal is recorded as a failure with its
// message, and an empty table is returned.
DisplacementNeighborhood build(std::vector<std::uint32_t> starts, std::vector<std::uint32_t> images,
                               std::vector<Pos> positions, std::size_t n,
                               std::optional<std::vector<std::uint8_t>> mask = std::nullopt) {
  std::optional<std::span<const std::uint8_t>> view;
  if (mask) view = std::span<const std::uint8_t>(*mask);
  auto r = DisplacementNeighborhood::from_clusters(starts, images, view, n, positions);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : DisplacementNeighborhood{};
}

TEST(DisplacementNeighborhood, VectorRunsFromLowerToHigherImageWhicheverWayThePairIsNamed) {
  // The member on image 3 is listed first, so the code has to turn the difference round: from
  // image 1 at (13, 14) to image 3 at (10, 10) is (-3, -4), of length 5.
  const auto nb = build({0, 2}, {3, 1}, {{10, 10}, {13, 14}}, 4);
  const auto forward = nb.pair_vector(1, 3);
  const auto backward = nb.pair_vector(3, 1);
  ASSERT_TRUE(forward && backward);
  EXPECT_EQ(*forward, *backward);
  EXPECT_EQ(forward->first, 1u);
  EXPECT_EQ(forward->second, (Vec{-3.0, -4.0}));
  EXPECT_EQ(nb.pair_magnitude(1, 3)->second, 5.0);
}

TEST(DisplacementNeighborhood, SeveralMembersOnOneImageGiveSeveralSamplesButOneSharedCluster) {
  // Two members on image 1 at (0, 0) and (0, 8), one on image 2 at (3, 4): distances 5 and 5.
  // Vectors (3, 4) and (3, -4) average to (3, 0).
  const auto nb = build({0, 3}, {1, 1, 2}, {{0, 0}, {0, 8}, {3, 4}}, 3);
  const auto v = nb.pair_vector(1, 2);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->first, 1u);
  EXPECT_EQ(v->second, (Vec{3.0, 0.0}));
  // The mean magnitude is 5 although the mean vector has length 3: lengths are averaged
  // separately, not taken from the averaged vector.
  EXPECT_EQ(nb.pair_magnitude(2, 1)->second, 5.0);
}

TEST(DisplacementNeighborhood, MeansPoolEveryMemberPairOfEveryCluster) {
  // Cluster 0: displacement (1, 0); cluster 1: (3, 0) and a member on image 2 that is masked out.
  const auto nb = build({0, 2, 5}, {0, 1, 0, 1, 2}, {{0, 0}, {1, 0}, {0, 0}, {3, 0}, {9, 9}}, 3,
                        std::vector<std::uint8_t>{1, 1, 1, 1, 0});
  // Two clusters give two samples, so the mean is (1 + 3) / 2 = 2.
  EXPECT_EQ(nb.pair_vector(0, 1)->first, 2u);
  EXPECT_EQ(nb.pair_vector(0, 1)->second, (Vec{2.0, 0.0}));
  EXPECT_EQ(nb.pair_magnitude(0, 1)->second, 2.0);
  // Image 2 occurs only through its masked member, so it has no pairs; an image paired with itself
  // has no entry either.
  EXPECT_FALSE(nb.pair_magnitude(0, 2));
  EXPECT_FALSE(nb.pair_magnitude(1, 1));
}

TEST(DisplacementNeighborhood, OppositeDisplacementsCancelInTheVectorButNotInTheMagnitude) {
  // The displacements are (2, 0) and (-2, 0): the vector sum is zero, while the lengths average (2
  // + 2) / 2 = 2.
  const auto nb = build({0, 2, 4}, {0, 1, 0, 1}, {{0, 0}, {2, 0}, {2, 0}, {0, 0}}, 2);
  EXPECT_EQ(nb.pair_vector(0, 1)->second, (Vec{0.0, 0.0}));
  EXPECT_EQ(nb.pair_magnitude(0, 1)->second, 2.0);
}

TEST(DisplacementNeighborhood, RanksPartnersByMagnitudeWithTiesToTheSmallerPartner) {
  // Image 0 with partners 1..4 at magnitudes 4, 2, 2, 7; partner 4 shares two clusters.
  const std::vector<std::uint32_t> i{0, 0, 0, 0}, j{1, 2, 3, 4}, shared{1, 1, 1, 2};
  const std::vector<double> mag{4, 2, 2, 7};
  auto nb = DisplacementNeighborhood::from_arrays(i, j, shared, mag, std::nullopt, 5);
  ASSERT_TRUE(nb);
  // Partners 2 and 3 tie at magnitude 2 and appear in ascending order in both directions. Asking
  // for 10 of 4 partners returns all four.
  EXPECT_THAT(nb->nearest(0, 10, 1), ElementsAre(2, 3, 1, 4));
  EXPECT_THAT(nb->farthest(0, 10, 1), ElementsAre(4, 1, 2, 3));
  EXPECT_THAT(nb->nearest(0, 2, 1), ElementsAre(2, 3));
  EXPECT_TRUE(nb->nearest(0, 0, 1).empty());
  // Only partner 4 shares two clusters, so the threshold removes the others before ranking.
  EXPECT_THAT(nb->nearest(0, 10, 2), ElementsAre(4));
  // The pair is reachable from the other side too: image 3's row holds image 0.
  EXPECT_THAT(nb->nearest(3, 10, 1), ElementsAre(0));
}

TEST(DisplacementNeighborhood, RankingUsesTheTotalOrderSoNaNsSortLast) {
  const std::vector<std::uint32_t> i{0, 0, 0}, j{1, 2, 3}, shared{1, 1, 1};
  // In the total order -0.0 comes before 1.0 and a positive NaN after every number, so the ranking
  // is 3, 2, 1 and its exact reverse for farthest.
  const std::vector<double> mag{std::numeric_limits<double>::quiet_NaN(), 1.0, -0.0};
  auto nb = DisplacementNeighborhood::from_arrays(i, j, shared, mag, std::nullopt, 4);
  ASSERT_TRUE(nb);
  EXPECT_THAT(nb->nearest(0, 10, 0), ElementsAre(3, 2, 1));
  EXPECT_THAT(nb->farthest(0, 10, 0), ElementsAre(1, 2, 3));
}

TEST(DisplacementNeighborhood, FromArraysTurnsAHighToLowRowRound) {
  // The only row runs from 5 to 2, so its vector (2, -1) has to come back as (-2, 1) under the key
  // (2, 5), in the query and in the export alike.
  const std::vector<std::uint32_t> i{5}, j{2}, shared{7};
  const std::vector<double> mag{1.5};
  const std::vector<Vec> vec{{2, -1}};
  auto nb = DisplacementNeighborhood::from_arrays(i, j, shared, mag, std::span<const Vec>(vec), 6);
  ASSERT_TRUE(nb);
  EXPECT_EQ(nb->pair_vector(2, 5)->first, 7u);
  EXPECT_EQ(nb->pair_vector(2, 5)->second, (Vec{-2.0, 1.0}));
  EXPECT_EQ(nb->pair_magnitude(5, 2)->second, 1.5);
  const auto arrays = nb->to_arrays();
  EXPECT_THAT(arrays.i, ElementsAre(2));
  EXPECT_THAT(arrays.j, ElementsAre(5));
  EXPECT_THAT(arrays.count, ElementsAre(7));
  EXPECT_THAT(arrays.mean_vector, ElementsAre(Vec{-2.0, 1.0}));
}

TEST(DisplacementNeighborhood, FromArraysWithoutVectorsGivesZeroVectors) {
  const std::vector<std::uint32_t> i{0}, j{1}, shared{3};
  const std::vector<double> mag{2.5};
  auto nb = DisplacementNeighborhood::from_arrays(i, j, shared, mag, std::nullopt, 2);
  ASSERT_TRUE(nb);
  EXPECT_EQ(nb->pair_vector(0, 1)->second, (Vec{0.0, 0.0}));
}

TEST(DisplacementNeighborhood, ToArraysThenFromArraysRebuildsAnEqualNeighbourhood) {
  // The clusters cover images {0, 2, 4}, {1, 2} and {0, 3, 4}. Pair (0, 4) occurs in two of them,
  // so the round trip includes a pooled mean as well as single samples.
  const auto nb = build({0, 3, 5, 8}, {0, 2, 4, 1, 2, 0, 3, 4},
                        {{0, 0}, {1.5f, 2}, {7, -3}, {4, 4}, {-1, 0.25f}, {10, 11}, {12, 9}, {3, 3}}, 5);
  const auto a = nb.to_arrays();
  auto back = DisplacementNeighborhood::from_arrays(a.i, a.j, a.count, a.mean_magnitude,
                                                    std::span<const Vec>(a.mean_vector), 5);
  ASSERT_TRUE(back);
  // Exact equality holds because from_arrays treats each mean as one sample and divides it by 1.
  EXPECT_EQ(*back, nb);
  // Strictly increasing keys show both the order and the absence of repeats.
  for (std::size_t k = 1; k < a.i.size(); ++k)
    EXPECT_LT(std::pair(a.i[k - 1], a.j[k - 1]), std::pair(a.i[k], a.j[k]));
}

TEST(DisplacementNeighborhood, FromArraysRefusals) {
  // Read together, the rows are (3, 5) and (5, 3), the same unordered pair in both orientations.
  const std::vector<std::uint32_t> three{3, 5}, five{5, 3}, shared{1, 1};
  const std::vector<double> mag{1, 1};
  auto twice = DisplacementNeighborhood::from_arrays(three, five, shared, mag, std::nullopt, 8);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "pair (3, 5) is diagonal or repeated \u2014 pairs must be distinct unordered image pairs");

  const std::vector<std::uint32_t> seven{7}, one{1};
  const std::vector<double> mag1{1};
  // Image 7 is also out of range for 3 images; the message shows that the diagonal test comes
  // first.
  auto diagonal = DisplacementNeighborhood::from_arrays(seven, seven, one, mag1, std::nullopt, 3);
  ASSERT_FALSE(diagonal);
  EXPECT_EQ(diagonal.error().message(),
            "pair (7, 7) is diagonal or repeated \u2014 pairs must be distinct unordered image pairs");

  // Index 9 with 9 images is the first value past the end.
  const std::vector<std::uint32_t> zero{0}, nine{9};
  auto out_of_range = DisplacementNeighborhood::from_arrays(zero, nine, one, mag1, std::nullopt, 9);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(), "member image index 9 is out of range for 9 images");

  const std::vector<Vec> vec{{1, 1}, {2, 2}};
  // Two arrays are too long at once, and the message gives all five lengths instead of stopping at
  // the first mismatch.
  auto lengths =
      DisplacementNeighborhood::from_arrays(zero, seven, shared, mag1, std::span<const Vec>(vec), 9);
  ASSERT_FALSE(lengths);
  EXPECT_EQ(
      lengths.error().message(),
      "pair arrays must share one length: i (1), j (1), shared (2), mean_magnitude (1), mean_vector (2)");
  // shared still has two elements, so this is refused as well, now with the vector length reported
  // as absent.
  auto absent = DisplacementNeighborhood::from_arrays(zero, seven, shared, mag1, std::nullopt, 9);
  EXPECT_EQ(absent.error().message(),
            "pair arrays must share one length: i (1), j (1), shared (2), mean_magnitude (1), mean_vector "
            "(absent)");
  // No slot table, so no bound on the image count.
  EXPECT_TRUE(DisplacementNeighborhood::from_arrays(zero, nine, one, mag1, std::nullopt, 100000));
}

TEST(DisplacementNeighborhood, FromClustersChecksInOrderWithTheBoundLast) {
  const std::vector<Pos> two{{0, 0}, {1, 1}};
  // Returns the refusal's message, or an empty string when the input is accepted, which then fails
  // the comparison.
  const auto refuse = [&](std::vector<std::uint32_t> starts, std::vector<std::uint32_t> images,
                          std::optional<std::vector<std::uint8_t>> mask, std::vector<Pos> pos,
                          std::size_t n) {
    std::optional<std::span<const std::uint8_t>> view;
    if (mask) view = std::span<const std::uint8_t>(*mask);
    auto r = DisplacementNeighborhood::from_clusters(starts, images, view, n, pos);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().message();
  };
  // All five calls use 5000 images, above the bound of 4096, so each earlier message shows that
  // its check runs before the bound.
  EXPECT_EQ(
      refuse({}, {0, 1}, std::nullopt, two, 5000),
      "cluster_starts must be non-empty, non-decreasing, start at 0, and end at the member count M (2)");
  // The mask and the positions are both one element short of the two members, and the mask is
  // reported.
  EXPECT_EQ(refuse({0, 2}, {0, 1}, std::vector<std::uint8_t>{1}, {{0, 0}}, 5000),
            "member_accepted (1) must be parallel to member_images (2)");
  EXPECT_EQ(refuse({0, 2}, {0, 1}, std::nullopt, {{0, 0}}, 5000),
            "positions_xy (1) must be parallel to member_images (2)");
  // 6000 is not below 5000, so the image index is reported ahead of the excessive image count.
  EXPECT_EQ(refuse({0, 2}, {0, 6000}, std::nullopt, two, 5000),
            "member image index 6000 is out of range for 5000 images");
  // With everything else valid the bound is what remains; 5000 × 5000 × 4 bytes is 95.4 MiB, cut
  // to 95.
  EXPECT_EQ(
      refuse({0, 2}, {0, 1}, std::nullopt, two, 5000),
      "num_images (5000) exceeds the dense covisibility bound (4096); the dense u32 matrix would need 95 MB "
      "\u2014 a sparse backend is required beyond this");
}

TEST(DisplacementNeighborhood, QueriesRefuseImagesOutOfRange) {
  // With two images the valid indexes are 0 and 1, so 2 is the smallest one refused. The check
  // applies to either argument, and nearest reaches it through the row lookup.
  const auto nb = build({0, 2}, {0, 1}, {{0, 0}, {1, 1}}, 2);
  EXPECT_THROW(nb.entry(0, 2), orvane::ContractViolation);
  EXPECT_THROW(nb.pair_vector(2, 0), orvane::ContractViolation);
  EXPECT_THROW(nb.nearest(2, 1, 1), orvane::ContractViolation);
  try {
    nb.neighbors_magnitude(7);
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "image index out of range");
  }
}

}  // namespace
}  // namespace orvane_core::features::cluster_match::covisibility::displacement
