/*
 * Checks the rotation vote on synthetic pairs whose true focal is known, then the support-size,
 * trimming and misfit helpers on numbers worked out by hand. The pairs come from a seeded
 * generator, so each run sees the same points and the bounds can be tight. The vote tests cover
 * recovery of the focal among outliers, the smallest accepted size, and unrelated points that must
 * give no vote.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "orvane_core/geometry/focal_vote/column_scan/rotation_scan.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::geometry::focal_vote::column_scan {
namespace {

// Keeps the top 53 bits, which a double holds exactly, so the result lies in [0, 1) and never
// rounds up to 1.
double uniform(std::uint64_t& state) {
  return static_cast<double>(orvane_core_base::numeric::splitmix64_next(state) >> 11) * 0x1.0p-53;
}

// A camera turning about its centre by `degrees` about the vertical axis, pinhole of focal f, 1600×1200;
// the last `outliers` correspondences in b are moved by tens of pixels.
ScanCandidate rotating_pair(std::size_t n, double f, double degrees, std::size_t outliers, std::uint64_t seed) {
  const double t = degrees * M_PI / 180.0;
  const double c = std::cos(t), s = std::sin(t);
  std::uint64_t state = seed;
  std::vector<std::pair<double, double>> a, b;
  // Points that land behind camera b or outside its 1600×1200 frame are drawn again, so the pair
  // always ends with n correspondences.
  while (a.size() < n) {
    const double x = (uniform(state) - 0.5) * 1400.0;
    const double y = (uniform(state) - 0.5) * 1100.0;
    // Ray of a, rotated, projected into b.
    const double rx = x / f, ry = y / f, rz = 1.0;
    // At f = 1000 and 12 degrees, the centre point x = 0 gives bx = s and bz = c, so u = 1000·tan
    // 12° ≈ 213.
    const double bx = c * rx + s * rz, by = ry, bz = -s * rx + c * rz;
    if (bz <= 0.0) continue;
    const double u = f * bx / bz, v = f * by / bz;
    if (std::abs(u) > 800.0 || std::abs(v) > 600.0) continue;
    a.emplace_back(x, y);
    b.emplace_back(u, v);
  }
  for (std::size_t i = n - outliers; i < n; ++i) {
    b[i].first += 40.0 + 60.0 * uniform(state);
    b[i].second -= 30.0 + 50.0 * uniform(state);
  }
  return ScanCandidate::from_centred(4, 7, std::move(a), std::move(b), seed ^ 0x5A5A);
}

TEST(RotationVote, FindsTheFocalOfARotatingPinholePair) {
  const auto focals = focal_grid(1600.0);
  // Half of the 2000 px diagonal, so a coverage above 0.5 means a 90th-percentile radius beyond
  // 500 px.
  const double coverage_scale = 0.5 * std::hypot(1600.0, 1200.0);
  for (const double f : {700.0, 1000.0, 1900.0}) {
    const ScanCandidate pair = rotating_pair(200, f, 12.0, 30, 99);
    const auto vote = rotation_vote(CameraModel::Pinhole, pair, focals, true, coverage_scale);
    ASSERT_TRUE(vote.has_value()) << f;
    EXPECT_EQ(vote->cell, VoteFamily::Rotation);
    EXPECT_EQ(vote->image_a, 4u);
    EXPECT_EQ(vote->image_b, 7u);
    EXPECT_NEAR(vote->focal_px / f, 1.0, 0.03) << f;
    ASSERT_TRUE(vote->angular_focal_px.has_value());
    EXPECT_NEAR(*vote->angular_focal_px / f, 1.0, 0.05) << f;
    // The outliers are left out of the frozen support.
    EXPECT_GE(vote->n_inliers, 160u);
    // Of 200 pairs 30 were moved, leaving 170; the bounds allow for ten lost or five extra.
    EXPECT_LE(vote->n_inliers, 175u);
    EXPECT_TRUE(vote->certified) << f;
    EXPECT_LE(vote->cost, 0.02);
    EXPECT_FALSE(vote->at_grid_edge);
    EXPECT_FALSE(vote->rotation_dominated);
    EXPECT_FALSE(vote->rotation_ratio.has_value());
    EXPECT_FALSE(vote->dir_disagreement.has_value());
    EXPECT_GT(vote->coverage_p90, 0.5);
    EXPECT_EQ(vote->model_informative, vote->coverage_p90 >= 0.5);

    // The same candidate gives the same bits.
    const auto again = rotation_vote(CameraModel::Pinhole, pair, focals, true, coverage_scale);
    EXPECT_EQ(again->focal_px, vote->focal_px);
    EXPECT_EQ(again->cost, vote->cost);
  }
}

TEST(RotationVote, TooFewCorrespondencesGiveNoVote) {
  const auto focals = focal_grid(1600.0);
  // Nineteen is one short of kRotationMinSupport, while twenty sits exactly on it.
  EXPECT_FALSE(rotation_vote(CameraModel::Pinhole, rotating_pair(19, 1000.0, 8.0, 0, 3), focals, true, 1000.0));
  EXPECT_TRUE(rotation_vote(CameraModel::Pinhole, rotating_pair(20, 1000.0, 8.0, 0, 3), focals, true, 1000.0));
  // Unrelated points: no rotation gathers 20 supporters.
  std::uint64_t state = 5;
  std::vector<std::pair<double, double>> a, b;
  for (int i = 0; i < 100; ++i) {
    a.emplace_back((uniform(state) - 0.5) * 1600, (uniform(state) - 0.5) * 1200);
    b.emplace_back((uniform(state) - 0.5) * 1600, (uniform(state) - 0.5) * 1200);
  }
  const ScanCandidate noise = ScanCandidate::from_centred(0, 1, a, b, 8);
  EXPECT_FALSE(rotation_vote(CameraModel::Pinhole, noise, focals, true, 1000.0));
}

TEST(RotationFit, KeepTrimAndMisfit) {
  struct Case {
    std::size_t size, keep;
  } cases[] = {{20, 20}, {21, 20}, {25, 23}, {100, 90}, {15, 15}};
  // 21 gives 18.9, rounded to 19 and raised to 20; 25 gives 22.5, rounded to 23; 15 is raised to
  // 20, then capped at its own size.
  for (const Case& c : cases) EXPECT_EQ(rotation_keep(c.size), c.keep) << c.size;

  const std::vector<std::size_t> support{2, 5, 8, 9, 11};
  const std::vector<double> res{0.3, 0.1, 0.2, 0.1, 0.5};
  // Entries 5 and 9 tie at 0.1 and keep their list order; 8 follows with 0.2.
  EXPECT_EQ(rotation_trim(support, res, 3), (std::vector<std::size_t>{5, 9, 8}));
  std::vector<double> scales(12, 10.0);
  scales[9] = 20.0;
  // Scales are looked up by correspondence index, not by position in the support: index 9 gives
  // (0.1·20)² = 4, index 5 gives (0.1·10)² = 1.
  const auto [pixels, angles] = rotation_misfit(support, res, scales, 3);
  EXPECT_NEAR(pixels, 1.0 + 4.0 + 4.0, 1e-12);
  EXPECT_NEAR(angles, 0.01 + 0.01 + 0.04, 1e-15);
}

}  // namespace
}  // namespace orvane_core::geometry::focal_vote::column_scan
