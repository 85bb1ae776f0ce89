/*
 * Tests the correlation matrix from its parts up to whole scenes. Coarse factors, box averages,
 * fill_scale and the mask are checked on small arrays with known results, then member_zncc_matrix
 * runs on views of a plane in which one camera sees a different texture. The local matrix_of
 * renders that scene, expect_well_formed checks the shape rules of a result, and same_bits
 * compares results exactly, which ordinary equality cannot do because missing scores are NaN.
 */
#include "orvane_core/patch/member_coherence/matrix.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "orvane_core/patch/patch_test_support.hpp"
#include "orvane_core/patch/view_selection/selection_test_support.hpp"

namespace orvane_core::patch::member_coherence {
namespace matrix_test {

using test_support::expect_contract;
using KeypointList = std::vector<std::optional<Keypoint>>;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  return true;
}

bool same_bits(const MemberMatrix& a, const MemberMatrix& b) {
  if (a.members != b.members || a.coarse_factors != b.coarse_factors || a.scored != b.scored ||
      a.n_support != b.n_support || !same_bits(a.zncc, b.zncc) ||
      a.zncc_coarse.size() != b.zncc_coarse.size())
    return false;
  for (std::size_t q = 0; q < a.zncc_coarse.size(); ++q)
    if (!same_bits(a.zncc_coarse[q], b.zncc_coarse[q])) return false;
  return true;
}

// Every table k × k, symmetric, with exactly 1.0 on the diagonal.
void expect_well_formed(const MemberMatrix& m) {
  // The size checks are fatal because the loops below index by k; a fatal failure leaves this
  // helper but not the calling test.
  const std::size_t k = m.members.size();
  ASSERT_EQ(m.zncc_coarse.size(), m.coarse_factors.size());
  std::vector<const std::vector<double>*> tables{&m.zncc};
  for (const auto& t : m.zncc_coarse) tables.push_back(&t);
  for (const auto* t : tables) {
    ASSERT_EQ(t->size(), k * k);
    for (std::size_t i = 0; i < k; ++i) {
      EXPECT_EQ((*t)[i * k + i], 1.0);
      // Bits are compared so that a missing pair must be missing in both halves.
      for (std::size_t j = 0; j < k; ++j)
        EXPECT_EQ(std::bit_cast<std::uint64_t>((*t)[i * k + j]),
                  std::bit_cast<std::uint64_t>((*t)[j * k + i]));
    }
  }
  EXPECT_EQ(m.scored, scored_mask(k, m.zncc));
}

// Built on first use and shared by the tests, which is why it is handed out as const. A test that
// changes a photograph makes a scene of its own.
const test_scene::PlaneScene& scene() {
  // Camera 6 photographs another texture.
  static const test_scene::PlaneScene s = view_selection::selection_test::ring_with_aliens({6});
  return s;
}

MemberMatrix matrix_of(const std::vector<std::uint32_t>& list, const MemberCoherenceOptions& options = {},
                       const KeypointList* keypoints = nullptr, const test_scene::PlaneScene& s = scene()) {
  // Kept in a local because member_zncc_matrix takes a span, which must stay valid during the
  // call.
  const auto views = s.views();
  return member_zncc_matrix(
      s.patch(0.4), views, list,
      keypoints ? std::optional<std::span<const std::optional<Keypoint>>>(*keypoints) : std::nullopt,
      options);
}

TEST(CoarseFactors, TwoAndFourWhereTheyDivideWithAQuotientOfFour) {
  using F = std::vector<std::uint32_t>;
  EXPECT_EQ(coarse_factors_for(24), (F{2, 4}));
  EXPECT_EQ(coarse_factors_for(16), (F{2, 4}));
  // 12 / 4 is 3, below the smallest allowed quotient, so factor 4 is left out; 6 fails the same
  // way at 6 / 2.
  EXPECT_EQ(coarse_factors_for(12), (F{2}));
  EXPECT_EQ(coarse_factors_for(8), (F{2}));
  EXPECT_EQ(coarse_factors_for(25), F{});
  EXPECT_EQ(coarse_factors_for(6), F{});
  EXPECT_EQ(coarse_factors_for(2), F{});
}

TEST(BoxDownsample, AveragesTheSupportCellsOfEachKeptCoarseCell) {
  // A 4 × 4 grid halved: support cells 0, 1 and 5 fall into coarse cell 0, cells 10 and 15 into cell 3.
  const std::vector<std::size_t> support{0, 1, 5, 10, 15};
  const std::vector<float> stack{1, 2, 6, 10, 20, /* row 2 */ -3, 0, 0, 4, 4};
  const auto out = box_downsample(stack, support, 4, 2, std::vector<double>{1.0, 0.5, 0.25, 2.0});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->weights, (std::vector<double>{1.0, 2.0}));  // the coarse window's own weights
  // Row 1 gives (1 + 2 + 6) / 3 = 3 and (10 + 20) / 2 = 15, row 2 gives -3 / 3 = -1 and 8 / 2 = 4.
  // Coarse cells 1 and 2 have weight but hold no support cell, so they are absent.
  EXPECT_EQ(out->stack, (std::vector<float>{3, 15, -1, 4}));
  // A weightless coarse cell is dropped with everything that falls into it.
  const auto dropped = box_downsample(stack, support, 4, 2, std::vector<double>{1.0, 1.0, 1.0, 0.0});
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->weights, (std::vector<double>{1.0}));
  EXPECT_EQ(dropped->stack, (std::vector<float>{3, -1}));
  // The two weighted cells are empty and the two filled ones weightless, so nothing is left. An
  // empty support ends the same way.
  EXPECT_FALSE(box_downsample(stack, support, 4, 2, std::vector<double>{0.0, 1.0, 1.0, 0.0}));
  EXPECT_FALSE(box_downsample({}, {}, 4, 2, std::vector<double>{1.0, 1.0, 1.0, 1.0}));
}

TEST(FillScale, GainAndOffsetGiveOneAndANegativeGainMinusOne) {
  const std::size_t n = 16;
  std::vector<float> stack(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = std::sin(0.7f * static_cast<float>(i)) * 40.0f + 100.0f;
    stack[i] = x;
    // Rows 1 and 2 are linear in row 0, with a positive and a negative slope. Correlation ignores
    // gain and offset, so the expected scores are 1 and -1 whatever the positive weights are.
    stack[n + i] = 2.0f * x + 5.0f;
    stack[2 * n + i] = -0.5f * x + 200.0f;
  }
  std::vector<double> weights(n);
  for (std::size_t i = 0; i < n; ++i) weights[i] = 0.5 + 0.03 * static_cast<double>(i);
  // Rows to matrix positions 3, 0 and 1 of a 4 × 4 table; the rest stays untouched.
  std::vector<double> table(16, 7.0);
  const std::vector<std::size_t> index{3, 0, 1};
  ASSERT_TRUE(fill_scale(stack, 3, 1, weights, index, 4, table));
  // Row 0 sits at position 3, row 1 at 0 and row 2 at 1, so entry (3,0) is rows 0 and 1. The
  // tolerance allows for normalised samples being stored as float.
  EXPECT_NEAR(table[3 * 4 + 0], 1.0, 1e-5);
  EXPECT_EQ(table[3 * 4 + 0], table[0 * 4 + 3]);
  EXPECT_NEAR(table[3 * 4 + 1], -1.0, 1e-5);
  EXPECT_NEAR(table[0 * 4 + 1], -1.0, 1e-5);
  EXPECT_EQ(table[1 * 4 + 0], table[0 * 4 + 1]);
  // Position 2 belongs to no row and the diagonal is not written, so both keep the filler.
  EXPECT_EQ(table[2 * 4 + 2], 7.0);
  EXPECT_EQ(table[3 * 4 + 3], 7.0);
  EXPECT_EQ(table[2 * 4 + 0], 7.0);
  // A weightless support writes nothing.
  std::vector<double> untouched(16, 7.0);
  EXPECT_FALSE(fill_scale(stack, 3, 1, std::vector<double>(n, 0.0), index, 4, untouched));
  EXPECT_EQ(untouched, std::vector<double>(16, 7.0));
}

TEST(FillScale, AChannelFlatInOneRowIsDroppedForEveryPair) {
  const std::size_t n = 12, channels = 3, rows = 3;
  std::vector<float> stack(rows * channels * n);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t i = 0; i < n; ++i)
        stack[(r * channels + c) * n + i] =
            std::cos(0.3f * static_cast<float>(i * (c + 1) + r * r) + static_cast<float>(c)) * 30.0f + 90.0f;
  // Flattening one channel of one row must remove that channel from the pair of rows 0 and 1 as
  // well, although it varies in both.
  for (std::size_t i = 0; i < n; ++i) stack[(2 * channels + 1) * n + i] = 50.0f;  // channel 1 of row 2
  // The same samples with channel 1 taken out by hand. Equal bits show that the average runs over
  // the two surviving channels and not over three.
  std::vector<float> two(rows * 2 * n);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c : {0, 2})
      for (std::size_t i = 0; i < n; ++i)
        two[(r * 2 + (c == 0 ? 0 : 1)) * n + i] = stack[(r * channels + c) * n + i];
  const std::vector<double> weights(n, 1.0);
  const std::vector<std::size_t> index{0, 1, 2};
  std::vector<double> a(9, 0.0), b(9, 0.0);
  ASSERT_TRUE(fill_scale(stack, rows, channels, weights, index, 3, a));
  ASSERT_TRUE(fill_scale(two, rows, 2, weights, index, 3, b));
  EXPECT_TRUE(same_bits(a, b));
  // Nothing survives when every channel is flat in some row.
  std::vector<float> flat(2 * n, 4.0f);
  for (std::size_t i = 0; i < n; ++i) flat[i] = static_cast<float>(i);
  std::vector<double> c(4, 0.0);
  // The sole channel is a ramp in row 0 but constant in row 1, so none survives. index has three
  // entries for two rows, which is allowed because the surplus is not read.
  EXPECT_FALSE(fill_scale(flat, 2, 1, weights, index, 2, c));
}

TEST(ScoredMask, AFiniteEntryOffTheDiagonal) {
  const double nan = std::nan("");
  EXPECT_EQ(scored_mask(0, {}), std::vector<bool>{});
  EXPECT_EQ(scored_mask(1, std::vector<double>{1.0}), std::vector<bool>{false});
  // Members 0 and 1 score 0.5 with each other. Member 2 has nothing but its diagonal 1.0, which
  // does not count.
  const std::vector<double> t{1.0, 0.5, nan, 0.5, 1.0, nan, nan, nan, 1.0};
  EXPECT_EQ(scored_mask(3, t), (std::vector<bool>{true, true, false}));
}

TEST(MemberZnccMatrix, AgreeingMembersAndAnAlien) {
  const MemberMatrix m = matrix_of({0, 1, 2, 3, 4, 5, 6, 7});
  expect_well_formed(m);
  EXPECT_EQ(m.members, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(m.coarse_factors, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(m.scored, std::vector<bool>(8, true));
  EXPECT_GT(m.n_support, 300u);
  EXPECT_LE(m.n_support, 24u * 24u);
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = 0; j < 8; ++j) {
      if (i == j) continue;
      const double z = m.zncc[i * 8 + j];
      ASSERT_TRUE(std::isfinite(z));
      EXPECT_LE(std::abs(z), 1.0 + 1e-9);
      // The other texture lowers the scores of member 6 with everyone, while the remaining pairs
      // stay above 0.9. The gap between 0.5 and 0.9 leaves room for resampling differences.
      if (i == 6 || j == 6) {
        EXPECT_LT(z, 0.5) << i << " " << j;
      } else {
        EXPECT_GT(z, 0.9) << i << " " << j;
      }
      for (const auto& coarse : m.zncc_coarse) EXPECT_TRUE(std::isfinite(coarse[i * 8 + j]));
    }
}

TEST(MemberZnccMatrix, RepeatsCollapseToTheirFirstOccurrenceWithTheirKeypoints) {
  const auto views = scene().views();
  const auto patch = scene().patch(0.4);
  // Places a keypoint dx pixels to the side of the projected patch centre, so the offset is the
  // only thing that varies.
  auto keypoint = [&](std::uint32_t view, double dx) {
    const auto px = views[view].camera.project_homogeneous(views[view].cam_from_world, patch.center, 1.0);
    return std::optional<Keypoint>(Keypoint{(*px)[0] + dx, (*px)[1]});
  };
  // The keypoint of the repeat (position 2) is far off and must be ignored.
  const KeypointList four{keypoint(5, 0.3), keypoint(3, -0.2), keypoint(5, 9.0), std::nullopt};
  const KeypointList three{keypoint(5, 0.3), keypoint(3, -0.2), std::nullopt};
  const MemberMatrix repeated = matrix_of({5, 3, 5, 7}, {}, &four);
  EXPECT_EQ(repeated.members, (std::vector<std::uint32_t>{5, 3, 7}));
  EXPECT_TRUE(same_bits(repeated, matrix_of({5, 3, 7}, {}, &three)));
  // Moves the far keypoint to the first occurrence. The result must change, which shows that the
  // equality above is not due to keypoints being ignored altogether.
  const KeypointList shifted{keypoint(5, 9.0), keypoint(3, -0.2), std::nullopt};
  EXPECT_FALSE(same_bits(repeated, matrix_of({5, 3, 7}, {}, &shifted)));
  EXPECT_TRUE(same_bits(matrix_of({5, 3, 5, 7}), matrix_of({5, 3, 7})));

  // Three keypoints would fit the three distinct members, but the length must match the four
  // listed entries.
  const KeypointList short_list(3);
  expect_contract(
      [&] {
        matrix_of({5, 3, 5, 7}, {}, &short_list);
      },
      "member_keypoints must be parallel to members");
  expect_contract([&] { matrix_of({5, 8}); }, "member coherence: a member image index lies beyond the views");
}

TEST(MemberZnccMatrix, FewerThanTwoMembers) {
  const MemberMatrix none = matrix_of({});
  EXPECT_TRUE(none.members.empty());
  EXPECT_TRUE(none.zncc.empty());
  ASSERT_EQ(none.zncc_coarse.size(), 2u);
  for (const auto& t : none.zncc_coarse) EXPECT_TRUE(t.empty());
  EXPECT_TRUE(none.scored.empty());
  EXPECT_EQ(none.n_support, 0u);
  // A repeated view counts once, so {4, 4} has no pair either. The tables still exist with their
  // diagonal, and the support stays 0 because nothing is rendered.
  for (const auto& list : {std::vector<std::uint32_t>{4}, std::vector<std::uint32_t>{4, 4}}) {
    const MemberMatrix one = matrix_of(list);
    EXPECT_EQ(one.members, std::vector<std::uint32_t>{4});
    EXPECT_EQ(one.zncc, std::vector<double>{1.0});
    EXPECT_EQ(one.zncc_coarse, (std::vector<std::vector<double>>{{1.0}, {1.0}}));
    EXPECT_EQ(one.scored, std::vector<bool>{false});
    EXPECT_EQ(one.n_support, 0u);
  }
}

TEST(MemberZnccMatrix, ResolutionDecidesTheCoarseTables) {
  MemberCoherenceOptions odd;
  odd.resolution = 25;
  const MemberMatrix m = matrix_of({0, 1, 2}, odd);
  expect_well_formed(m);
  EXPECT_TRUE(m.coarse_factors.empty());
  EXPECT_TRUE(m.zncc_coarse.empty());
  EXPECT_EQ(m.scored, std::vector<bool>(3, true));
  // Resolutions 0 and 1 are raised to 2, so all three values run the same grid.
  for (std::uint32_t r : {0u, 1u, 2u}) {
    MemberCoherenceOptions tiny;
    tiny.resolution = r;
    // A 2 × 2 grid never holds the eight common cells a correlation needs.
    const MemberMatrix t = matrix_of({0, 1, 2}, tiny);
    expect_well_formed(t);
    EXPECT_TRUE(t.coarse_factors.empty());
    EXPECT_EQ(t.scored, std::vector<bool>(3, false));
    EXPECT_EQ(t.n_support, 0u);
  }
}

TEST(MemberZnccMatrix, ASupportBelowTheFloorIsReportedButNotCorrelated) {
  const MemberMatrix base = matrix_of({0, 1, 2});
  ASSERT_GT(base.n_support, 8u);
  MemberCoherenceOptions at;
  // A support exactly at the floor is still correlated. A floor of 0 changes nothing either,
  // because this support already exceeds the default of 8.
  at.min_support_pixels = base.n_support;
  EXPECT_TRUE(same_bits(matrix_of({0, 1, 2}, at), base));
  MemberCoherenceOptions low;
  low.min_support_pixels = 0;
  EXPECT_TRUE(same_bits(matrix_of({0, 1, 2}, low), base));
  MemberCoherenceOptions above;
  above.min_support_pixels = base.n_support + 1;
  const MemberMatrix m = matrix_of({0, 1, 2}, above);
  expect_well_formed(m);
  EXPECT_EQ(m.n_support, base.n_support);
  EXPECT_EQ(m.scored, std::vector<bool>(3, false));
  for (std::size_t i = 0; i < 9; ++i)
    if (i % 4 != 0) {
      EXPECT_TRUE(std::isnan(m.zncc[i]));
    }
}

TEST(MemberZnccMatrix, AFlatMemberIsNotScoredAndSpoilsNobody) {
  for (std::uint32_t channels : {1u, 3u}) {
    test_scene::PlaneScene s(view_selection::selection_test::ring_options(1, channels));
    // Computed before the photograph is replaced, from the three members that stay unchanged.
    const MemberMatrix without = matrix_of({0, 1, 3}, {}, nullptr, s);
    // One constant value in all channels leaves the rendered row without variance, so the member
    // is dropped before the correlation.
    s.set_photograph(
        2, camera::image::ImageU8(96, 96, channels, std::vector<std::uint8_t>(96 * 96 * channels, 90)));
    const MemberMatrix m = matrix_of({0, 1, 2, 3}, {}, nullptr, s);
    expect_well_formed(m);
    EXPECT_EQ(m.scored, (std::vector<bool>{true, true, false, true})) << channels;
    for (std::size_t j = 0; j < 4; ++j)
      if (j != 2) {
        EXPECT_TRUE(std::isnan(m.zncc[2 * 4 + j]));
        for (const auto& t : m.zncc_coarse) EXPECT_TRUE(std::isnan(t[2 * 4 + j]));
      }
    // The other pairs are those of the matrix without the flat member, over the same support.
    ASSERT_EQ(m.n_support, without.n_support);
    // Positions of the three unchanged members in the larger matrix. Scores are compared exactly
    // because the dropped row leaves the same samples, weights and support for the other pairs, at
    // full scale and in the coarse tables.
    const std::size_t at[] = {0, 1, 3};
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t b = 0; b < 3; ++b) {
        EXPECT_EQ(m.zncc[at[a] * 4 + at[b]], without.zncc[a * 3 + b]);
        for (std::size_t q = 0; q < m.zncc_coarse.size(); ++q)
          EXPECT_EQ(m.zncc_coarse[q][at[a] * 4 + at[b]], without.zncc_coarse[q][a * 3 + b]);
      }
  }
}

}  // namespace matrix_test
}  // namespace orvane_core::patch::member_coherence
