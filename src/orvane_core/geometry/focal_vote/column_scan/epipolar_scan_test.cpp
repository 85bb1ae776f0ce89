/*
 * Synthetic two-view scenes with a known focal length drive the epipolar vote and the column
 * scans. Random 3D points are projected into two cameras, kept only where both images see them,
 * and packed into a candidate whose true focal the vote has to find again. The later tests feed
 * lists of such candidates to the scans and compare the votes exactly between thread limits, and
 * between a joint run over several camera models and one run per model. Fixed seeds make each
 * scene repeatable, which those exact comparisons rely on.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "orvane_core/geometry/focal_vote/column_scan/epipolar_scan.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/scan_column.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::geometry::focal_vote::column_scan {
namespace {

// Keeps the top 53 bits, as many as a double's significand holds, and scales by 2^-53, so the
// result lies in [0, 1) without rounding up to 1. Each call advances the caller's state.
double uniform(std::uint64_t& state) {
  return static_cast<double>(orvane_core_base::numeric::splitmix64_next(state) >> 11) * 0x1.0p-53;
}

// Centred pixel of a camera-frame point, or nothing off a 1600×1200 image.
std::optional<std::pair<double, double>> project(CameraModel model, double x, double y, double z, double f) {
  double u = 0.0, v = 0.0;
  if (model == CameraModel::Pinhole) {
    if (z <= 0.0) return std::nullopt;
    u = f * x / z;
    v = f * y / z;
  } else {
    const double rho = std::hypot(x, y);
    const double theta = std::atan2(rho, z);
    // A point on the axis has no direction x / rho to scale; returning the centre avoids 0 / 0.
    if (rho <= 0.0) return std::make_pair(0.0, 0.0);
    u = f * theta * x / rho;
    v = f * theta * y / rho;
  }
  if (std::abs(u) > 800.0 || std::abs(v) > 600.0) return std::nullopt;
  return std::make_pair(u, v);
}

// Points 4..10 in front of camera a; camera b moved sideways by one unit and turned by 3°.
ScanCandidate translating_pair(CameraModel model, std::size_t n, double f, std::uint64_t seed) {
  const double t = 3.0 * M_PI / 180.0;
  const double c = std::cos(t), s = std::sin(t);
  std::uint64_t state = seed;
  std::vector<std::pair<double, double>> a, b;
  while (a.size() < n) {
    // Three draws per attempt in the fixed order z, x, y, also for attempts that are rejected
    // later, so changing the order changes every scene. x spans ±z and y spans ±0.8 z.
    const double z = 4.0 + 6.0 * uniform(state);
    const double x = (uniform(state) - 0.5) * 2.0 * z;
    const double y = (uniform(state) - 0.5) * 1.6 * z;
    // Camera b has its centre at (1, 0, 0.3) in the frame of a; the turn about the y axis follows
    // the shift.
    const double px = x - 1.0, py = y, pz = z - 0.3;
    const auto pa = project(model, x, y, z, f);
    const auto pb = project(model, c * px + s * pz, py, -s * px + c * pz, f);
    // Dropping the point from both lists keeps a[i] and b[i] the same 3D point. With a pinhole at
    // f = 1500 only |x / z| up to 800 / 1500 ≈ 0.53 fits image a, so many attempts can be lost.
    if (!pa || !pb) continue;
    a.push_back(*pa);
    b.push_back(*pb);
  }
  // The ids 2 and 5 are the ones the vote test expects back.
  return ScanCandidate::from_centred(2, 5, std::move(a), std::move(b), seed * 7 + 1);
}

TEST(EpipolarVote, FindsTheFocalOfATranslatingPair) {
  const auto focals = focal_grid(1600.0);
  const double coverage_scale = 1000.0;
  struct Case {
    CameraModel model;
    double f;
  } cases[] = {{CameraModel::Pinhole, 900.0}, {CameraModel::Pinhole, 1500.0}, {CameraModel::EquidistantFisheye, 700.0}};
  for (const Case& k : cases) {
    const ScanCandidate pair = translating_pair(k.model, 150, k.f, 17);
    const auto vote = epipolar_vote(k.model, pair, focals, coverage_scale);
    ASSERT_TRUE(vote.has_value()) << k.f;
    EXPECT_EQ(vote->cell, VoteFamily::Epipolar);
    EXPECT_EQ(vote->image_a, 2u);
    EXPECT_EQ(vote->image_b, 5u);
    // A relative tolerance: for 900 the vote may lie between 855 and 945, for 1500 between 1425
    // and 1575.
    EXPECT_NEAR(vote->focal_px / k.f, 1.0, 0.05) << k.f;
    ASSERT_TRUE(vote->dir_disagreement.has_value());
    EXPECT_LE(*vote->dir_disagreement, 0.05);
    EXPECT_GE(vote->n_inliers, 140u);
    ASSERT_TRUE(vote->rotation_ratio.has_value());
    EXPECT_LT(*vote->rotation_ratio, 0.8);
    EXPECT_FALSE(vote->rotation_dominated);
    EXPECT_FALSE(vote->angular_focal_px.has_value());
    EXPECT_TRUE(vote->certified) << k.f;
  }
}

TEST(EpipolarVote, TooFewCorrespondencesGiveNoVote) {
  const auto focals = focal_grid(1600.0);
  // Pins the minimum from both sides: 15 pairs give no vote, 16 from the same seed do.
  EXPECT_FALSE(epipolar_vote(CameraModel::Pinhole, translating_pair(CameraModel::Pinhole, 15, 1000.0, 4), focals, 1.0));
  EXPECT_TRUE(epipolar_vote(CameraModel::Pinhole, translating_pair(CameraModel::Pinhole, 16, 1000.0, 4), focals, 1.0));
}

TEST(SingularGap, EqualPairIsZero) {
  EXPECT_NEAR(*singular_gap(Mat3{{{0, -1, 0}, {1, 0, 0}, {0, 0, 0}}}), 0.0, 1e-15);
  // Singular values 3 and 1 give 0.5, which agrees with (3 - 1) / (3 + 1); the equal pair 1, 1
  // above gives 0. A zero matrix has no gap to report.
  EXPECT_NEAR(*singular_gap(Mat3{{{3, 0, 0}, {0, 1, 0}, {0, 0, 0}}}), 0.5, 1e-15);
  EXPECT_FALSE(singular_gap(Mat3{}));
}

// Doubles are compared with exact equality, so even a changed order of summation would show. The
// size assertion leaves this helper before the loop could index past the shorter list, but the
// calling test goes on.
void expect_same_votes(const std::vector<ScanVote>& x, const std::vector<ScanVote>& y) {
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(x[i].image_a, y[i].image_a);
    EXPECT_EQ(x[i].focal_px, y[i].focal_px);
    EXPECT_EQ(x[i].cost, y[i].cost);
    EXPECT_EQ(x[i].n_inliers, y[i].n_inliers);
    EXPECT_EQ(x[i].certified, y[i].certified);
  }
}

TEST(ScanColumn, VotesInCandidateOrderForAnyThreadCount) {
  std::vector<ScanCandidate> epi;
  for (std::uint32_t i = 0; i < 4; ++i) {
    ScanCandidate c = translating_pair(CameraModel::Pinhole, 60 + 10 * i, 1100.0, 30 + i);
    // Overwrites the shared id 2 with the position in the list, so that the order of the votes can
    // be read back.
    c.image_a = i;
    epi.push_back(std::move(c));
  }
  // Too small to vote: left out, the others keep their order.
  epi.insert(epi.begin() + 1, translating_pair(CameraModel::Pinhole, 10, 1100.0, 3));
  const ColumnScan many = scan_column(CameraModel::Pinhole, epi, {}, 1600.0, 1000.0);
  EXPECT_EQ(many.model, CameraModel::Pinhole);
  ASSERT_EQ(many.epipolar.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(many.epipolar[i].image_a, i);
  EXPECT_TRUE(many.rotation.empty());
  // Declared outside the block because the thread limit ends with the block while the result is
  // still needed after it.
  ColumnScan one;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one = scan_column(CameraModel::Pinhole, epi, {}, 1600.0, 1000.0);
  }
  expect_same_votes(many.epipolar, one.epipolar);
  const ColumnScan empty = scan_column(CameraModel::EquidistantFisheye, {}, {}, 1600.0, 1000.0);
  EXPECT_TRUE(empty.epipolar.empty());
  EXPECT_TRUE(empty.rotation.empty());
}

TEST(ScanColumn, ColumnsInOneLoopGiveEachColumnsOwnVotes) {
  // Sizes that grow along the list: the loop runs the largest first, the votes keep the lists' order.
  std::vector<ScanCandidate> epi, rot;
  for (std::uint32_t i = 0; i < 5; ++i) {
    ScanCandidate c = translating_pair(CameraModel::Pinhole, 40 + 25 * i, 1100.0, 50 + i);
    c.image_a = i;
    // The copy has to come before the move below, which leaves c without its points.
    rot.push_back(c);
    epi.push_back(std::move(c));
  }
  const std::vector<CameraModel> models = {CameraModel::Pinhole, CameraModel::EquidistantFisheye};
  const std::vector<ColumnScan> both = scan_columns(models, epi, rot, 1600.0, 1000.0);
  ASSERT_EQ(both.size(), 2u);
  for (std::size_t m = 0; m < 2; ++m) {
    const ColumnScan alone = scan_column(models[m], epi, rot, 1600.0, 1000.0);
    EXPECT_EQ(both[m].model, models[m]);
    expect_same_votes(both[m].epipolar, alone.epipolar);
    expect_same_votes(both[m].rotation, alone.rotation);
    // Only a strict rise is asked for, not image_a == i, because a candidate may give no vote
    // under one of the models.
    for (std::size_t i = 1; i < both[m].epipolar.size(); ++i)
      EXPECT_LT(both[m].epipolar[i - 1].image_a, both[m].epipolar[i].image_a);
  }
  // Guards against a vacuous pass: two empty vote lists would also compare equal.
  EXPECT_FALSE(both[0].epipolar.empty());
  EXPECT_TRUE(scan_columns({}, epi, rot, 1600.0, 1000.0).empty());
}

}  // namespace
}  // namespace orvane_core::geometry::focal_vote::column_scan
