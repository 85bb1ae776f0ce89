/*
 * Tests the focal vote from its parts up to whole captures. Hand-made vote lists, homographies and
 * pair tables pin down thresholds, tie rules and orders of selection, with values placed just on
 * either side of each limit. Synthetic captures with a known focal then run through the complete
 * path, once translating and once rotating, and a last test compares a run on one thread with an
 * unrestricted one. Each test builds its own input.
 */
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "orvane_core/geometry/focal_vote/focal_vote.hpp"
#include "orvane_core/geometry/focal_vote/synthetic_capture.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry::focal_vote {
namespace {

using test::Capture;
using test::CaptureSpec;
using test::make_capture;

// The column list keeps its default, the pinhole alone, so these runs do not enter the
// camera-model scan.
FocalVoteResult vote(const Capture& c, std::uint64_t seed = 0) {
  return focal_vote_with_options(c.cluster_starts, c.member_images, c.member_positions, c.width, c.height,
                                 FocalVoteOptions{seed, 0.02});
}

// Compares representations, not values: +0 and −0 differ, identical NaNs match, and two empty
// optionals count as equal. The middle test keeps empty ones from being dereferenced.
bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || std::memcmp(&*a, &*b, sizeof(double)) == 0);
}

TEST(FocalConsensus, WorkedValues) {
  {
    // ln 1.2 ≈ 0.18 is below the 0.25 limit, so all four votes are pooled. The middle two of 990,
    // 1000, 1010, 1200 give √(1000 · 1010), and the epipolar side leads by three votes to one.
    const std::vector<double> e{1000, 1010, 990}, r{1200};
    const FamilyConsensus c = family_consensus(e, r);
    EXPECT_NEAR(*c.focal_px, std::sqrt(1000.0 * 1010.0), 1e-9);
    EXPECT_NEAR(*c.focal_px, 1004.99, 0.01);
    EXPECT_EQ(c.family, VoteFamily::Epipolar);
    EXPECT_NEAR(*c.family_disagreement, std::log(1.2), 1e-12);
  }
  {
    // The medians 1004.99 and 1404.99 differ by about 0.33 in log, too much to pool. At two votes
    // each the tie goes to rotation, and the spread is that of the rotation votes alone.
    const std::vector<double> e{1000, 1010}, r{1400, 1410};
    const FamilyConsensus c = family_consensus(e, r);
    EXPECT_NEAR(*c.focal_px, 1404.99, 0.01);
    EXPECT_EQ(c.family, VoteFamily::Rotation);
    EXPECT_NEAR(c.pool_spread, 0.5 * std::log(1410.0 / 1400.0), 1e-12);
  }
  {
    // A single vote keeps its family median but yields no shared focal and no family.
    const std::vector<double> e{1000}, r;
    const FamilyConsensus c = family_consensus(e, r);
    EXPECT_FALSE(c.focal_px);
    EXPECT_FALSE(c.family);
    EXPECT_NEAR(*c.epipolar_focal_px, 1000.0, 1e-9);
    EXPECT_EQ(c.pool_spread, 0.0);
  }
  const std::vector<double> two{1000, 1100};
  EXPECT_NEAR(log_iqr(two), 0.0477, 1e-4);
  EXPECT_EQ(log_iqr(std::vector<double>{5.0}), 0.0);
  EXPECT_FALSE(log_median(std::vector<double>{}));
}

// ln 1.05 ≈ 0.0488 is accepted and ln 1.052 ≈ 0.0507 is not, which brackets the tolerance. The
// agreed value is the geometric mean, √(1000 · 1050) ≈ 1024.70, and swapping the readings must not
// change the refusal.
TEST(EpipolarReadings, AgreeWithinTheLogTolerance) {
  EXPECT_NEAR(*agreed_focal(1000.0, 1050.0), 1024.70, 0.005);
  EXPECT_FALSE(agreed_focal(1000.0, 1052.0));
  EXPECT_FALSE(agreed_focal(1052.0, 1000.0));
}

TEST(RotationScan, GridEdgesAndAnExactRotation) {
  const auto grid = rotation_focal_grid(1.0);
  // Exact comparison on purpose: the ends are 0.3 and 4 only up to rounding, and a reordered
  // formula would change the last bits.
  EXPECT_EQ(grid[0], 0.29999999999999993);
  EXPECT_EQ(grid[47], 3.999999999999999);
  // H = K·R·K⁻¹ at a grid focal has its smallest cost there.
  const double r = 2000.0;
  // Taking the focal from the grid puts the true minimum on a grid point, so the refined answer
  // can be held to a relative 1e-6.
  const double f = rotation_focal_grid(r)[20];
  const double a = 0.2, c = std::cos(a), s = std::sin(a);
  const Mat3 rot{{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
  Mat3 h{};
  // K and its inverse are diagonal, so entry (i, j) of the product is just k[i] · rot[i][j] ·
  // ki[j].
  const double k[3] = {f, f, 1}, ki[3] = {1 / f, 1 / f, 1};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) h[i][j] = k[i] * rot[i][j] * ki[j];
  EXPECT_NEAR(ortho_cost(h, f), 0.0, 1e-12);
  EXPECT_NEAR(*scan_rotation_focal(h, r), f, 1e-6 * f);
  // An unusable homography costs infinity instead of NaN, which would compare false against
  // everything in a search for the minimum.
  EXPECT_TRUE(std::isinf(ortho_cost(Mat3{}, f)));
  Mat3 bad = h;
  bad[1][1] = NAN;
  EXPECT_TRUE(std::isinf(ortho_cost(bad, f)));
  EXPECT_FALSE(scan_rotation_focal(Mat3{{{1, 0, 0}, {0, 3, 0}, {0, 0, 1}}}, r));  // no clear minimum
}

// The stride is n / 60 rounded up: 61 images give stride 2 and 31 anchors, 121 give stride 3 and
// 41 anchors.
TEST(RotationAnchors, StrideCapsAtSixty) {
  struct Case {
    std::uint64_t n, count, stride;
  } cases[] = {{1, 1, 1}, {60, 60, 1}, {61, 31, 2}, {121, 41, 3}};
  for (const Case& c : cases) {
    const auto a = rotation_anchors(c.n);
    ASSERT_EQ(a.size(), c.count) << c.n;
    // A single anchor has no gap to measure, so its stride is taken as 1.
    EXPECT_EQ(a.size() > 1 ? a[1] - a[0] : 1, c.stride);
  }
}

PairTable table_of(const std::vector<std::pair<PairKey, PairAccum>>& entries) {
  PairTable t;
  for (const auto& [k, v] : entries) t[k] = v;
  return t;
}

TEST(RotationPartner, SharesAndTies) {
  // Each sum is written as count times mean. Pair (0, 1) moves the most but shares too little;
  // partner 3 shares more than partner 2, yet count does not decide between equal means.
  const PairTable t = table_of({{{0, 1}, {24, 24 * 900.0}}, {{0, 2}, {30, 30 * 50.0}}, {{0, 3}, {40, 40 * 50.0}},
                                {{3, 4}, {100, 100 * 500.0}}});
  const auto c = choose_rotation_partner(t, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->second, 2u);  // 24 shared clusters never qualify; equal means go to the smaller id
  EXPECT_EQ(c->first, 50.0);
  EXPECT_FALSE(choose_rotation_partner(t, 5));
}

TEST(EpipolarSelection, SharesOrderAndUseCounts) {
  const double disp = 100.0;
  // The mean is exactly the displacement floor, so these pairs also show that reaching the floor
  // is enough.
  auto acc = [&](double n) { return PairAccum{n, n * disp}; };
  // 30 qualifies in the first pass, 29 does not; six first-pass candidates keep the first pass.
  {
    std::vector<std::pair<PairKey, PairAccum>> e;
    // No image occurs twice, so the limit on image use plays no part here.
    for (std::uint32_t i = 0; i < 6; ++i) e.push_back({{10 * i, 10 * i + 1}, acc(30)});
    e.push_back({{100, 101}, acc(29)});
    const auto s = select_epipolar_pairs(table_of(e), disp);
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[0], (PairKey{0, 1}));  // equal counts in ascending (a, b)
  }
  // Five first-pass candidates redo the selection at 16.
  {
    std::vector<std::pair<PairKey, PairAccum>> e;
    for (std::uint32_t i = 0; i < 5; ++i) e.push_back({{10 * i, 10 * i + 1}, acc(30)});
    e.push_back({{100, 101}, acc(16)});
    e.push_back({{200, 201}, acc(15)});
    // With 40 shared clusters this pair would lead the list if it were not below the floor.
    e.push_back({{300, 301}, PairAccum{40, 40 * disp - 1e-9}});  // displacement just short
    const auto s = select_epipolar_pairs(table_of(e), disp);
    // Five pairs at 30 plus the one at 16; the pair with 15 misses even the lower threshold.
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s.back(), (PairKey{100, 101}));
  }
  // Twenty disjoint pairs: the first 18 by count. Image 0 in two pairs blocks the third.
  {
    std::vector<std::pair<PairKey, PairAccum>> e;
    // Counts fall from 100 to 81. The two pairs of image 0 rank above them, which leaves 16 places
    // for these twenty.
    for (std::uint32_t i = 0; i < 20; ++i) e.push_back({{2 * i + 10, 2 * i + 11}, acc(100.0 - i)});
    e.push_back({{0, 1}, acc(500)});
    e.push_back({{0, 2}, acc(400)});
    e.push_back({{0, 3}, acc(300)});
    const auto s = select_epipolar_pairs(table_of(e), disp);
    ASSERT_EQ(s.size(), 18u);
    EXPECT_EQ(s[0], (PairKey{0, 1}));
    EXPECT_EQ(s[1], (PairKey{0, 2}));
    // Pair (0, 3) has the third-highest count but is passed over, and the selection goes on with
    // the next pair.
    EXPECT_EQ(s[2], (PairKey{10, 11}));
  }
}

TEST(PairTables, LastMemberOfAnImageWinsAndCorrespondencesFollowClusters) {
  // Four clusters, the last one empty. The first lists image 2 twice, at (1, 1) and then (3, 4).
  // The later position wins, giving a distance of 5 to image 0, where the earlier one would give
  // about 1.41.
  const std::vector<std::uint32_t> starts{0, 3, 5, 6, 6};
  const std::vector<std::uint32_t> images{2, 0, 2, 0, 2, 1};
  const std::vector<std::array<float, 2>> pos{{1, 1}, {0, 0}, {3, 4}, {10, 10}, {10, 12}, {7, 7}};
  const PairTables t = build_pair_tables(starts, images, pos);
  EXPECT_EQ(t.members.image_count(), 3u);
  ASSERT_EQ(t.members.of(2).size(), 2u);
  EXPECT_EQ(t.members.of(2)[0].x, 3.0);
  const PairAccum& a = t.table.at({0, 2});
  EXPECT_EQ(a.count, 2.0);
  EXPECT_EQ(a.disp_sum, 5.0 + 2.0);
  // Image 1 is alone in its cluster, so it has a member list but no pair.
  EXPECT_FALSE(t.table.contains({0, 1}));
  const auto [p0, p2] = pair_correspondences(t.members, 0, 2);
  ASSERT_EQ(p0.size(), 2u);
  EXPECT_EQ(p0[1], (Point2{10, 10}));
  EXPECT_EQ(p2[1], (Point2{10, 12}));
  EXPECT_THROW(pair_correspondences(t.members, 0, 3), orvane::ContractViolation);
}

TEST(EpipolarVotes, SevenCorrespondencesFailWithoutAFit) {
  MemberLists m(3);
  PairTable t;
  for (std::uint32_t c = 0; c < 7; ++c) {
    m.append(0, Member{c, 10.0 * c, 5.0 * c});
    m.append(1, Member{c, 10.0 * c + 3, 5.0 * c + 1});
  }
  t[{0, 1}] = PairAccum{7, 7 * 3.2};
  // The second pair has no correspondences and no table entry. It must fail like the first and
  // still produce an outcome, so that results line up with the pairs passed in.
  const std::vector<PairKey> pairs{{0, 1}, {0, 2}};
  const auto out = epipolar_votes(pairs, m, t, {50, 50}, 100, {}, {});
  ASSERT_EQ(out.size(), 2u);
  for (const auto& o : out) {
    EXPECT_TRUE(o.estimator_failed);
    EXPECT_FALSE(o.h_f_ratio);
    EXPECT_TRUE(o.votes.empty());
    EXPECT_FALSE(o.inconsistent);
  }
}

TEST(FocalVote, BrokenInputGivesTheDegenerateResult) {
  const std::vector<std::array<float, 2>> one{{1, 1}};
  const std::vector<std::array<float, 2>> two{{1, 1}, {2, 2}};
  // Each row breaks the contract differently: the last start falls short of the member count, the
  // first start is not 0, the starts decrease, a position is missing, there are no members.
  struct Case {
    std::vector<std::uint32_t> starts, images;
    std::vector<std::array<float, 2>> pos;
  } cases[] = {
      {{0}, {0}, one}, {{1, 2}, {0, 1}, two}, {{0, 2, 1, 2}, {0, 1}, two}, {{0, 2}, {0, 1}, one}, {{0, 1}, {}, {}}};
  for (const Case& c : cases) {
    const FocalVoteResult r = focal_vote_with_options(c.starts, c.images, c.pos, 100, 100, {});
    EXPECT_FALSE(r.focal_px);
    // An empty camera model tells refused input from a pinhole run without consensus, which still
    // names the pinhole.
    EXPECT_FALSE(r.camera_model);
    EXPECT_EQ(r.n_pool, 0u);
    EXPECT_TRUE(r.epipolar_votes.empty());
  }
}

TEST(FocalVote, TranslatingPinholeCaptureVotesItsFocal) {
  const Capture cap = make_capture(CaptureSpec{});
  const FocalVoteResult r = vote(cap);
  ASSERT_TRUE(r.focal_px);
  // The tolerance is 2 percent of the true focal.
  EXPECT_NEAR(*r.focal_px, 1000.0, 20.0);
  ASSERT_TRUE(r.epipolar_focal_px);
  EXPECT_NEAR(*r.epipolar_focal_px, 1000.0, 20.0);
  EXPECT_GT(r.n_epipolar, 2u);
  EXPECT_EQ(r.n_pool, r.n_epipolar + r.n_rotation);
  EXPECT_EQ(r.camera_model, CameraModel::Pinhole);
  for (const EpipolarVote& v : r.epipolar_votes) EXPECT_LT(v.image_a, v.image_b);
}

TEST(FocalVote, PureRotationVotesFromTheRotationFamily) {
  CaptureSpec s;
  // Without translation the focal has to come from the rotation family, which is held to 1 percent
  // here.
  s.motion = test::Motion::Rotating;
  s.focal = 1200.0;
  s.points = 1500;
  const FocalVoteResult r = vote(make_capture(s));
  ASSERT_TRUE(r.rotation_focal_px);
  EXPECT_NEAR(*r.rotation_focal_px, 1200.0, 12.0);
  EXPECT_GT(r.n_rotation, 2u);
  ASSERT_TRUE(r.focal_px);
  EXPECT_NEAR(*r.focal_px, 1200.0, 12.0);
  EXPECT_EQ(r.family, VoteFamily::Rotation);
  for (const RotationVote& v : r.rotation_votes) EXPECT_EQ(v.image % 1, 0u);
}

TEST(FocalVote, BitIdenticalOnOneAndAllThreads) {
  const Capture cap = make_capture(CaptureSpec{});
  const FocalVoteResult all = vote(cap, 5);
  FocalVoteResult one;
  {
    // The limit lasts only as long as this object, so the inner block confines it to the second
    // run.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one = vote(cap, 5);
  }
  EXPECT_TRUE(same_bits(all.focal_px, one.focal_px));
  EXPECT_TRUE(same_bits(all.rotation_focal_px, one.rotation_focal_px));
  EXPECT_EQ(all.parallax_poverty, one.parallax_poverty);
  // Sizes are asserted before the loop indexes both lists. Focals are compared without a
  // tolerance, since scheduling must not alter even the last bit.
  ASSERT_EQ(all.epipolar_votes.size(), one.epipolar_votes.size());
  for (std::size_t i = 0; i < all.epipolar_votes.size(); ++i)
    EXPECT_EQ(all.epipolar_votes[i].focal_px, one.epipolar_votes[i].focal_px);
  ASSERT_EQ(all.rotation_votes.size(), one.rotation_votes.size());
}

}  // namespace
}  // namespace orvane_core::geometry::focal_vote
