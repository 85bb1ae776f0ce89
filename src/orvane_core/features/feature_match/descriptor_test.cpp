/*
 * Pins down the descriptor distance, the threshold rule, the nearest-row search, candidate
 * matching and row gathering. Most tests are tables of small inputs whose expected values can be
 * computed by hand. They concentrate on boundaries: ties, empty input, zero width, NaN and
 * infinite thresholds, and indexes one past the end. Broken indexes are expected to throw a
 * contract violation rather than return a result.
 */
#include "orvane_core/features/feature_match/descriptor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane_core/features/feature_match/gather.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::feature_match {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DescriptorDistance, ExactOverCommonPrefix) {
  Bytes a(128, 10), b(128, 11);
  EXPECT_EQ(descriptor_distance_l2_squared(a, b), 128);
  EXPECT_DOUBLE_EQ(descriptor_distance_l2(a, b), std::sqrt(128.0));
  // Only the first 64 bytes are compared: 63 differences of 1 and one of 13 - 11 = 2, which gives
  // 63 + 4.
  Bytes half(64, 10);
  half[63] = 13;
  EXPECT_EQ(descriptor_distance_l2_squared(b, half), 63 * 1 + 4);
  EXPECT_EQ(descriptor_distance_l2_squared(a, Bytes{}), 0);
  EXPECT_EQ(descriptor_distance_l2(Bytes{}, a), 0.0);
  // The largest 128-byte distance, and a tail of 1..3 bytes past the groups of four.
  EXPECT_EQ(descriptor_distance_l2_squared(Bytes(128, 0), Bytes(128, 255)), 8323200);
  EXPECT_EQ(descriptor_distance_l2_squared(Bytes{0, 0, 0, 0, 0, 0, 7}, Bytes{1, 0, 0, 0, 0, 2, 0}), 1 + 4 + 49);
}

TEST(DescriptorDistance, SquaredThresholdRule) {
  struct Case {
    double t;
    std::int64_t expect;
  };
  // The last two rows sit on either side of saturation: 3.04e9 squares to about 9.24e18, above
  // 2^63 (about 9.22e18), while 3.03e9 squares to 9.1809e18 and still fits.
  const Case cases[] = {
      {3.0, 9},
      {2.9999, 8},
      {-3.0, 9},
      {0.0, 0},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
      {3.04e9, std::numeric_limits<std::int64_t>::max()},  // t² just above 2^63
      {3.03e9, 9180900000000000000},
  };
  for (const Case& c : cases) EXPECT_EQ(squared_threshold(c.t), c.expect) << c.t;
}

TEST(FindBestMatch, ThresholdTableAndTies) {
  // Rows at squared distances 25, 9, 9 from the query.
  const Bytes query{10, 10};
  const Bytes block{15, 10, 13, 10, 10, 7};
  struct Case {
    std::optional<double> t;
    std::optional<BestMatch> expect;
  };
  // Rows 1 and 2 tie at 9, so index 1 is expected wherever a match passes. Threshold 2.9999
  // becomes the limit 8 and refuses 9; NaN becomes 0 and refuses everything but an exact match.
  const Case cases[] = {
      {std::nullopt, BestMatch{1, 3.0}},
      {3.0, BestMatch{1, 3.0}},
      {2.9999, std::nullopt},
      {-3.0, BestMatch{1, 3.0}},
      {std::nan(""), std::nullopt},
      {std::numeric_limits<double>::infinity(), BestMatch{1, 3.0}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_best_match_contiguous(query, block, 2, c.t), c.expect);
  // NaN accepts an identical row only.
  EXPECT_EQ(find_best_match_contiguous(query, Bytes{1, 1, 10, 10}, 2, std::nan("")), (BestMatch{1, 0.0}));
  EXPECT_EQ(find_best_match_contiguous(query, Bytes{}, 2, std::nullopt), std::nullopt);
  EXPECT_EQ(find_best_match_contiguous(query, block, 0, std::nullopt), std::nullopt);
  // An empty query compares zero bytes, so all rows are at distance 0 and the first one wins.
  EXPECT_EQ(find_best_match_contiguous(Bytes{}, block, 2, std::nullopt), (BestMatch{0, 0.0}));
}

struct MatchFixture {
  std::vector<std::uint32_t> candidates;
  std::vector<std::uint32_t> sources;
  Bytes d1, d2;
};

TEST(MatchCandidates, DeduplicatesByTargetClosestThenEarliest) {
  constexpr std::uint32_t X = CANDIDATE_NONE;
  // D = 1: source bytes against target bytes; each target row value is its index * 10.
  Bytes d2;
  // Target t holds the byte 10t, so a source byte of 60 is at squared distance 100 from target 7.
  for (int t = 0; t < 10; ++t) d2.push_back(static_cast<std::uint8_t>(t * 10));
  struct Case {
    const char* name;
    std::vector<std::uint32_t> candidates;  // k = 2 per row
    std::vector<std::uint32_t> sources;
    Bytes d1;
    double threshold;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expect;
  };
  // A threshold of 1e9 accepts any one-byte distance, leaving only the tie and order rules in
  // play. In the threshold case, 5.0 gives the limit 25: source byte 0 is 400 away from target 2
  // and fails, while byte 21 is 1 away and takes it.
  const Case cases[] = {
      // Sources 0 and 1 both pick target 7 at equal distance 100: the earlier row keeps it.
      {"tie keeps earlier row", {7, X, 7, X}, {0, 1}, {60, 80}, 1e9, {{0, 7}}},
      // Distances 100 and 99: the second row wins.
      {"strictly closer wins", {7, X, 7, X}, {0, 1}, {60, 79}, 1e9, {{1, 7}}},
      {"all-sentinel row yields nothing", {X, X, 3, X}, {0, 1}, {30, 30}, 1e9, {{1, 3}}},
      // Row 0 prefers target 2 but fails the threshold; target 2 stays free for row 1.
      {"over threshold leaves target free", {2, 9, 2, X}, {0, 1}, {0, 21}, 5.0, {{1, 2}}},
      // Output sorted by (source, target); a repeated source can win several targets.
      {"sorted output", {9, X, 4, X, 2, X}, {3, 1, 3}, {0, 40, 0, 50}, 1e9, {{1, 4}, {3, 2}, {3, 9}}},
      // The first valid entry is the first strict minimum.
      {"first strict minimum", {X, 4, 6, X}, {0, 5}, {50, 0, 0, 0, 0, 50}, 1e9, {{0, 4}, {5, 6}}},
  };
  for (const Case& c : cases) {
    // Arguments 2 and 1 are k and dim: two candidate slots per source row and one byte per
    // descriptor.
    const auto got = match_candidates_and_deduplicate(c.candidates, c.sources, c.d1, d2, c.sources.size(), 2, 1,
                                                      c.threshold);
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

// Four bytes at width 2 make two rows, so index 2 is the first invalid one, tried as a candidate
// and then as a source. The closing check uses width 0, where target 5 and source 3 are accepted
// although both arrays are empty, and distance 0 passes a threshold of 0.
TEST(MatchCandidates, BrokenIndexesAreContractBreaks) {
  const Bytes d1(4, 0), d2(4, 0);  // D = 2: two rows each
  const std::vector<std::uint32_t> good{0, 1};
  EXPECT_THROW(match_candidates_and_deduplicate(std::vector<std::uint32_t>{0, 2}, good, d1, d2, 2, 1, 2, 1.0),
               orvane::ContractViolation);
  EXPECT_THROW(match_candidates_and_deduplicate(good, std::vector<std::uint32_t>{0, 2}, d1, d2, 2, 1, 2, 1.0),
               orvane::ContractViolation);
  // Two candidate rows but only one source entry.
  EXPECT_THROW(match_candidates_and_deduplicate(good, std::vector<std::uint32_t>{0}, d1, d2, 2, 1, 2, 1.0),
               orvane::ContractViolation);
  // Two rows with k = 2 need four candidate entries; only two are given.
  EXPECT_THROW(match_candidates_and_deduplicate(good, good, d1, d2, 2, 2, 2, 1.0), orvane::ContractViolation);
  // D = 0: the first valid entry wins at distance 0.
  EXPECT_EQ(match_candidates_and_deduplicate(std::vector<std::uint32_t>{CANDIDATE_NONE, 5}, std::vector<std::uint32_t>{3},
                                             Bytes{}, Bytes{}, 1, 2, 0, 0.0),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 5}}));
}

// Three rows of two doubles: order {2, 0} picks the last row, then the first. In the table form
// each via entry selects a table entry that names the row, so {1, 1, 0} through {1, 2} gives rows
// 2, 2, 1.
TEST(GatherRows, DirectAndThroughTable) {
  const std::vector<double> pos{0, 1, 10, 11, 20, 21};
  const std::vector<std::uint32_t> order{2, 0};
  EXPECT_EQ(gather_rows<double>(pos, 2, order), (std::vector<double>{20, 21, 0, 1}));
  const std::vector<std::uint32_t> table{1, 2};
  const std::vector<std::uint32_t> via{1, 1, 0};
  EXPECT_EQ(gather_rows<double>(pos, 2, table, via), (std::vector<double>{20, 21, 20, 21, 10, 11}));
  const Bytes desc{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(gather_rows<std::uint8_t>(desc, 3, std::vector<std::uint32_t>{1}), (Bytes{4, 5, 6}));
  // A row width of 0 yields an empty result even though the order names rows.
  EXPECT_TRUE(gather_rows<std::uint8_t>(desc, 0, order).empty());
  EXPECT_THROW(gather_rows<double>(pos, 2, std::vector<std::uint32_t>{3}), orvane::ContractViolation);
  // Here the via entry 2 is outside the two-entry table; in the next check via is valid, but the
  // table names row 5 of three.
  EXPECT_THROW(gather_rows<double>(pos, 2, table, std::vector<std::uint32_t>{2}), orvane::ContractViolation);
  EXPECT_THROW(gather_rows<double>(pos, 2, std::vector<std::uint32_t>{5, 5}, std::vector<std::uint32_t>{0}),
               orvane::ContractViolation);
}

}  // namespace
}  // namespace orvane_core::features::feature_match
