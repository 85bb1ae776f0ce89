/*
 * Exercises parameter validation, the two clustering passes and their helper functions on inputs
 * small enough to work out by hand. Most cases build patches whose pixels all share one value, so
 * a row's distance from a consensus is a plain difference of two numbers. These go through
 * refine_flat, and the masks, counts and spreads are compared exactly. Refusals are checked by
 * their full message text, so rewording a message means changing the expectation here too.
 */
#include "orvane_core/spherical/photometric_ransac.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace orvane_core::spherical::photometric_ransac {
namespace {

TEST(PhotometricRansac, ValidationOrderAndSentences) {
  // Each edit is applied to fresh default parameters, so a case changes only what it names.
  struct Case {
    std::function<void(RansacPhotometricParams&)> edit;
    std::string message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {[](RansacPhotometricParams& p) { p.subset_size = 1; }, "subset_size 1 must be at least 2"},
      {[&](RansacPhotometricParams& p) {
         // With gamma also NaN, the message must still be the one about subset_size, which pins
         // the order of the checks.
         p.subset_size = 1;
         p.gamma = nan;
         p.target_patch_size = 32;
       },
       "subset_size 1 must be at least 2"},
      {[](RansacPhotometricParams& p) { p.target_patch_size = 6; },
       "invalid parameter: target_patch_size 6 must be a power of two >= 2"},
      {[](RansacPhotometricParams& p) { p.target_patch_size = 1; },
       "invalid parameter: target_patch_size 1 must be a power of two >= 2"},
      {[](RansacPhotometricParams& p) { p.scoring_patch_size = 3; },
       "scoring_patch_size 3 invalid for target_patch_size 4: must be even, 2 <= scoring <= target, and (target - "
       "scoring) even"},
      {[](RansacPhotometricParams& p) { p.scoring_patch_size = 8; },
       "scoring_patch_size 8 invalid for target_patch_size 4: must be even, 2 <= scoring <= target, and (target - "
       "scoring) even"},
      {[](RansacPhotometricParams& p) { p.min_inliers = 0; }, "invalid parameter: min_inliers must be >= 1"},
      {[](RansacPhotometricParams& p) { p.gamma = 0.0f; }, "invalid parameter: gamma must be a positive finite number; got 0"},
      {[](RansacPhotometricParams& p) { p.gamma = -1.0f; },
       "invalid parameter: gamma must be a positive finite number; got -1"},
      {[&](RansacPhotometricParams& p) { p.gamma = std::numeric_limits<float>::infinity(); },
       "invalid parameter: gamma must be a positive finite number; got inf"},
      {[](RansacPhotometricParams& p) { p.inlier_threshold = -0.5f; },
       "invalid parameter: inlier_threshold must be >= 0; got -0.5"},
      {[&](RansacPhotometricParams& p) { p.inlier_threshold = nan; },
       "invalid parameter: inlier_threshold must be >= 0; got NaN"},
      {[](RansacPhotometricParams& p) { p.max_subsets_per_tile = 16777217; },
       "invalid parameter: max_subsets_per_tile 16777217 must be at most 16777216"},
  };
  for (const Case& c : cases) {
    RansacPhotometricParams p;
    c.edit(p);
    const auto r = validate_params(p);
    // Stops the test if the parameters were accepted, because error() may only be read from a
    // result that holds an error.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Both values sit at the edge of what is accepted: gamma is tiny but positive and finite, and
  // the budget equals the limit that 16777217 exceeds in the table above.
  RansacPhotometricParams ok;
  ok.gamma = 1e-40f;  // subnormal passes
  ok.max_subsets_per_tile = 16777216;
  EXPECT_TRUE(validate_params(ok).has_value());
}

// R rows of s×s one-channel patches, every pixel of row r at value[r], all valid.
struct FlatRows {
  std::vector<float> patches;
  std::vector<std::uint8_t> valid;
};
// Pixels are appended row after row, the R × s × s × C order with C = 1; two values at s = 4 give
// 32 entries in each buffer.
FlatRows constant_rows(const std::vector<float>& value, std::uint32_t s) {
  FlatRows f;
  for (float v : value)
    for (std::uint32_t i = 0; i < s * s; ++i) {
      f.patches.push_back(v);
      f.valid.push_back(1);
    }
  return f;
}

// Two rows do not exceed subset_size 2, so the consensus is the median of both, 110, and each row
// lies 10 away from it. The default threshold 8 rejects both; 10 accepts both, which shows that
// the comparison is inclusive.
TEST(PhotometricRansac, TwoRowMedianPathAtTwoThresholds) {
  const FlatRows rows = constant_rows({100.0f, 120.0f}, 4);
  const std::vector<std::uint32_t> offsets = {0, 2};
  RansacPhotometricParams p;
  const auto strict = refine_flat(rows.patches, rows.valid, offsets, 4, 1, 1, 2, p);
  ASSERT_TRUE(strict.has_value());
  EXPECT_EQ(strict->primary_mask, (std::vector<std::uint8_t>{0, 0}));
  p.inlier_threshold = 10.0f;
  const auto loose = refine_flat(rows.patches, rows.valid, offsets, 4, 1, 1, 2, p);
  EXPECT_EQ(loose->primary_mask, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(loose->tile_primary_count, (std::vector<std::int32_t>{2}));
  // Luminances 100 and 120 have median 110 and deviations 10 and 10.
  EXPECT_EQ(loose->tile_primary_lum_mad, (std::vector<float>{10.0f}));
  // Both rows are primary, so the secondary cluster is empty and falls short of min_inliers.
  EXPECT_TRUE(std::isnan(loose->tile_secondary_lum_mad[0]));
}

TEST(PhotometricRansac, PrimaryAndSecondaryClustersSplitATile) {
  // Tile 0: five rows near 50 and two near 200 (interleaved); tile 1: one row; tile 2: none.
  const FlatRows rows = constant_rows({50, 200, 51, 52, 201, 49, 50, 90}, 4);
  // Rows 0 to 6 form tile 0 and row 7 forms tile 1; the repeated 8 makes tile 2 empty.
  const std::vector<std::uint32_t> offsets = {0, 7, 8, 8};
  RansacPhotometricParams p;
  // Seven rows give 21 pairs, within the default budget of 64, so the primary search of tile 0 is
  // exhaustive.
  p.seed = 17;
  const auto out = refine_flat(rows.patches, rows.valid, offsets, 4, 1, 3, 8, p);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->primary_mask, (std::vector<std::uint8_t>{1, 0, 1, 1, 0, 1, 1, 0}));
  // Rows 1 and 4 are what the primary pass leaves in tile 0. Their median is 200.5, and both lie
  // 0.5 from it.
  EXPECT_EQ(out->secondary_mask, (std::vector<std::uint8_t>{0, 1, 0, 0, 1, 0, 0, 0}));
  // The single row of tile 1 is below min_inliers 2, so it joins no cluster.
  EXPECT_EQ(out->tile_primary_count, (std::vector<std::int32_t>{5, 0, 0}));
  EXPECT_EQ(out->tile_secondary_count, (std::vector<std::int32_t>{2, 0, 0}));
  EXPECT_EQ(out->tile_primary_lum_mad[0], 1.0f);  // 49 50 50 51 52: median 50, deviations 1 0 0 1 2
  EXPECT_EQ(out->tile_secondary_lum_mad[0], 0.5f);
  EXPECT_TRUE(std::isnan(out->tile_primary_lum_mad[1]));

  // The batch's offset reproduces a tile's draws: tile 0 alone with offset 0 equals the whole run.
  const auto alone = refine_flat(std::span<const float>(rows.patches).first(7 * 16),
                                 std::span<const std::uint8_t>(rows.valid).first(7 * 16),
                                 std::vector<std::uint32_t>{0, 7}, 4, 1, 1, 7, p);
  // The shortened run receives 7 × 16 values, the seven 4 × 4 patches of tile 0.
  EXPECT_EQ(alone->primary_mask, std::vector<std::uint8_t>(out->primary_mask.begin(), out->primary_mask.begin() + 7));
}

// Each refusal case gets exactly one buffer of the wrong length, so its message can come from that
// check alone.
TEST(PhotometricRansac, ShapeChecksAndEmptyInput) {
  RansacPhotometricParams p;
  const auto bad = refine_flat(std::vector<float>(15), std::vector<std::uint8_t>(16), std::vector<std::uint32_t>{0, 1}, 4,
                               1, 1, 1, p);
  EXPECT_EQ(bad.error().message(), "invalid parameter: patches buffer length 15 != expected R*s*s*C = 16");
  const auto bad_valid = refine_flat(std::vector<float>(16), std::vector<std::uint8_t>(3), std::vector<std::uint32_t>{0, 1},
                                     4, 1, 1, 1, p);
  EXPECT_EQ(bad_valid.error().message(), "invalid parameter: valid buffer length 3 != expected R*s*s = 16");
  const auto bad_offsets =
      refine_flat(std::vector<float>(16), std::vector<std::uint8_t>(16), std::vector<std::uint32_t>{0}, 4, 1, 1, 1, p);
  EXPECT_EQ(bad_offsets.error().message(), "invalid parameter: tile_offsets length 1 != n_tiles + 1 = 2");
  const auto empty = refine_flat({}, {}, std::vector<std::uint32_t>{0}, 4, 1, 0, 0, p);
  ASSERT_TRUE(empty.has_value());
  // With zero tiles every output vector is empty. A single tile would add NaN spreads, and NaN
  // never compares equal to itself.
  EXPECT_EQ(*empty, RansacPhotometricOutput{});
}

TEST(PhotometricRansac, SubsetsAndSpreads) {
  // With subset_size 2 and a budget of 64, these two counts straddle the switch: 11 rows are
  // searched exhaustively, 12 are sampled.
  EXPECT_EQ(binomial_saturated(11, 2), 55u);
  EXPECT_EQ(binomial_saturated(12, 2), 66u);
  // The true value is far beyond 64 bits, so the result saturates.
  EXPECT_EQ(binomial_saturated(200, 100), std::numeric_limits<std::uint64_t>::max());
  // Choosing n − 1 of n gives n, so a huge k must still produce an exact result.
  EXPECT_EQ(binomial_saturated(4294967295u, 4294967294u), 4294967295u);
  const auto combos = enumerate_combinations(4, 2);
  EXPECT_EQ(combos, (std::vector<std::vector<std::uint32_t>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
  // The median is 2.5 and the sorted deviations are 0.5, 0.5, 1.5 and 7.5; the mean of the middle
  // two is 1.
  EXPECT_EQ(mad({1, 2, 3, 10}), 1.0f);
  const std::vector<float> lum = {5.0f, 1.0f};
  const std::vector<std::uint32_t> offsets = {0, 1, 2};
  const std::vector<std::uint8_t> mask = {1, 0};
  // With min_count 1, one masked row is enough and its spread is 0, while the second tile has none
  // and yields NaN.
  const auto spread = compute_tile_lum_mad(lum, offsets, mask, 2, 1);
  EXPECT_EQ(spread[0], 0.0f);
  EXPECT_TRUE(std::isnan(spread[1]));

  // Saturation 0 weighs every pixel 0: no inliers, luminance 0.
  RansacPhotometricParams p;
  p.saturation_threshold = 0;
  const FlatRows rows = constant_rows({10, 10, 10}, 4);
  const auto scoring = build_scoring_rows(rows.patches, rows.valid, 3, 4, 1, p);
  EXPECT_EQ(scoring.luminance, (std::vector<float>{0, 0, 0}));
  // The three rows are identical, yet without any weight they cannot count as inliers.
  const auto out = refine_flat(rows.patches, rows.valid, std::vector<std::uint32_t>{0, 3}, 4, 1, 1, 3, p);
  EXPECT_EQ(out->primary_mask, (std::vector<std::uint8_t>{0, 0, 0}));
  // Gamma 2 maps 127.5 to 63.75.
  p = RansacPhotometricParams{};
  p.gamma = 2.0f;
  const FlatRows mid = constant_rows({127.5f}, 2);
  // 255 · (127.5 / 255)² = 255 · 0.25 = 63.75. The side equals the default scoring_patch_size 2,
  // so the crop is the whole patch.
  EXPECT_EQ(build_scoring_rows(mid.patches, mid.valid, 1, 2, 1, p).values[0], 63.75f);
  // No budget: nothing is drawn and every row stays out.
  p = RansacPhotometricParams{};
  p.max_subsets_per_tile = 0;
  // Three rows exceed subset_size, so the median path does not apply, and their 3 pairs do not fit
  // a budget of 0.
  const auto none = refine_flat(rows.patches, rows.valid, std::vector<std::uint32_t>{0, 3}, 4, 1, 1, 3, p);
  EXPECT_EQ(none->primary_mask, (std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace
}  // namespace orvane_core::spherical::photometric_ransac
