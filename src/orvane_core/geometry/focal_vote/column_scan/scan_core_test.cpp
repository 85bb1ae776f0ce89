/*
 * Checks the numeric pieces shared by the column scans against values worked out by hand.
 * Candidates are built from numbered points, so that a kept correspondence can be traced to its
 * input index. Small literal curves, lists and rays then go through the grid, quantile, minimum
 * and ray functions, with NaN and infinity placed where ordering or refinement could go wrong.
 * Exact comparison is used where the same arithmetic is repeated, and tolerances where logarithms
 * or trigonometry come in. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <set>
#include <vector>

#include "orvane_core/geometry/focal_vote/column_scan/scan_core.hpp"

namespace orvane_core::geometry::focal_vote::column_scan {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Point i is (i + offset, 2i), so x identifies the input index and two lists with different
// offsets still reveal which entries belong together.
std::vector<std::pair<double, double>> numbered_points(std::size_t n, double offset) {
  std::vector<std::pair<double, double>> p;
  for (std::size_t i = 0; i < n; ++i) p.emplace_back(static_cast<double>(i) + offset, 2.0 * static_cast<double>(i));
  return p;
}

// Lists of 7 and 5 points give 5 correspondences, because the surplus of the longer list has no
// partner. The radii must be measured after the centre is subtracted.
TEST(ScanCandidate, KeepsAllBelowTheCapAndSubtractsTheCentre) {
  const auto a = numbered_points(7, 0.0);
  const auto b = numbered_points(5, 0.5);
  const ScanCandidate c = ScanCandidate::make(3, 9, a, b, {1.0, 2.0}, 11);
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c.image_a, 3u);
  EXPECT_EQ(c.image_b, 9u);
  EXPECT_EQ(c.seed, 11u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(c.centred_a[i], std::make_pair(a[i].first - 1.0, a[i].second - 2.0));
    EXPECT_EQ(c.centred_b[i], std::make_pair(b[i].first - 1.0, b[i].second - 2.0));
    EXPECT_EQ(c.radius_a[i], std::hypot(c.centred_a[i].first, c.centred_a[i].second));
    EXPECT_EQ(c.radius_b[i], std::hypot(c.centred_b[i].first, c.centred_b[i].second));
  }
}

// 601 is the smallest size over the cap, where a selection leaves out a single index. Equal seeds
// must repeat the selection, and seeds 42 and 43 must differ in it.
TEST(ScanCandidate, CapsAtSixHundredInInputOrderAndBySeed) {
  for (const std::size_t n : {601u, 1500u}) {
    const auto a = numbered_points(n, 0.0);
    const auto b = numbered_points(n, 0.25);
    const ScanCandidate c1 = ScanCandidate::make(0, 1, a, b, {0.0, 0.0}, 42);
    const ScanCandidate c2 = ScanCandidate::make(0, 1, a, b, {0.0, 0.0}, 42);
    const ScanCandidate c3 = ScanCandidate::make(0, 1, a, b, {0.0, 0.0}, 43);
    ASSERT_EQ(c1.size(), 600u);
    EXPECT_EQ(c1.centred_a, c2.centred_a);
    EXPECT_NE(c1.centred_a, c3.centred_a);
    std::set<double> seen;
    for (std::size_t i = 0; i < 600; ++i) {
      // The x coordinate is the input index, so ascending x means input order.
      if (i > 0) {
        EXPECT_LT(c1.centred_a[i - 1].first, c1.centred_a[i].first);
      }
      // The offset 0.25 is exact in binary, so equality holds only if both images kept the same
      // input indices.
      EXPECT_EQ(c1.centred_b[i].first, c1.centred_a[i].first + 0.25);
      seen.insert(c1.centred_a[i].first);
    }
    EXPECT_EQ(seen.size(), 600u);
  }
}

TEST(FocalGrid, LogSpacedBetweenTheEnds) {
  for (const double scale : {1.0, 4.0, 4000.0}) {
    const auto g = focal_grid(scale);
    EXPECT_NEAR(g.front(), 0.075 * scale, 1e-12 * scale);
    EXPECT_NEAR(g.back(), 3.0 * scale, 1e-12 * scale);
    // 64 focals have 63 gaps and the ends differ by 3 / 0.075 = 40, so neighbours differ by ln 40
    // / 63 ≈ 0.0586 in log focal, about 6 percent, at every scale.
    const double step = std::log(40.0) / 63.0;
    for (std::size_t k = 1; k < g.size(); ++k) EXPECT_NEAR(std::log(g[k] / g[k - 1]), step, 1e-12);
  }
}

TEST(Quantile, InterpolatesOrderStatistics) {
  // The position in the sorted list is q·(n − 1). For {4, 1, 3, 2} and q = 0.5 it is 1.5, halfway
  // between 2 and 3, hence 2.5. A single value is returned for every q.
  struct Case {
    std::vector<double> values;
    double q;
    double want;
  } cases[] = {{{4.0, 1.0, 3.0, 2.0}, 0.5, 2.5}, {{5.0}, 0.0, 5.0},       {{5.0}, 0.37, 5.0},
               {{5.0}, 1.0, 5.0},                {{3.0, 1.0, 2.0}, 1.0, 3.0}, {{3.0, 1.0, 2.0}, 0.25, 1.5},
               {{0.0, 10.0}, 0.9, 9.0},          {{kInf, 1.0, 2.0}, 0.0, 1.0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(quantile(c.values, c.q), c.want) << c.q;
  // NaN sorts after +∞.
  const std::vector<double> with_nan{kNaN, kInf, 1.0, 2.0};
  EXPECT_EQ(quantile(with_nan, 0.0), 1.0);
  // Position 1/3 · 3 = 1 lands exactly on 2, next to +∞. The infinite neighbour must not leak in,
  // since 0·∞ would make the result NaN.
  EXPECT_EQ(quantile(with_nan, 1.0 / 3.0), 2.0);
  EXPECT_TRUE(std::isnan(quantile(with_nan, 1.0)));
}

// The logarithm of focal k is 0.1·k, so expected positions in the curve tests read directly as
// index times 0.1.
std::vector<double> log_grid(std::size_t n) {
  std::vector<double> f;
  for (std::size_t k = 0; k < n; ++k) f.push_back(std::exp(0.1 * static_cast<double>(k)));
  return f;
}

TEST(CurveMinimum, Cases) {
  struct Case {
    const char* what;
    std::vector<double> costs;
    bool found;
    std::size_t index;
    // With neighbours l and r around a minimum m the shift is 0.5·(l − r)/(l − 2m + r) grid steps.
    // In the tie case l = 3, m = 1, r = 5 give −1/6 of a step, so the log focal is 0.1 − 0.0167 =
    // 0.0833.
    double log_focal;  // of the refined focal
    // The edge is that of the finite range, not of the array: with NaN at index 0, a minimum at
    // index 1 already counts as an edge.
    bool edge;
  } cases[] = {
      {"four finite", {3, kNaN, 1, 2, 4, kInf}, false, 0, 0, false},
      {"five finite", {3, kNaN, 2, 1, 2, 5}, true, 3, 0.3, false},
      {"tie keeps the lower focal", {3, 1, 5, 1, 3, 4}, true, 1, 0.1 + 0.1 * (0.5 * (3.0 - 5.0) / (3.0 - 2 + 5.0)), false},
      {"first finite is an edge", {kNaN, 1, 2, 3, 4, 5}, true, 1, 0.1, true},
      {"last finite is an edge", {5, 4, 3, 2, 1, kNaN}, true, 4, 0.4, true},
      {"next to NaN is not refined", {3, kNaN, 1, 2, 4, 5}, true, 2, 0.2, false},
      {"right neighbour ties: half a step up", {3, 2, 1, 1, 3, 4}, true, 2, 0.25, false},
      {"left neighbour ties: the first of the tie, half a step up", {3, 1, 1, 1, 3, 4}, true, 1, 0.15, false},
  };
  const auto focals = log_grid(6);
  for (const Case& c : cases) {
    const auto m = curve_minimum(c.costs, focals);
    ASSERT_EQ(m.has_value(), c.found) << c.what;
    if (!m) continue;
    EXPECT_EQ(m->index, c.index) << c.what;
    EXPECT_NEAR(std::log(m->focal_px), c.log_focal, 1e-12) << c.what;
    EXPECT_EQ(m->cost, c.costs[c.index]) << c.what;
    EXPECT_EQ(m->at_grid_edge, c.edge) << c.what;
  }
}

// The sorted costs 1, 2, 4, 6, 8 have median 4, so the minimum 1 gives 0.25. When the median is
// zero the ratio would be 0/0, and sharpness takes the value 1 instead.
TEST(CurveMinimum, SharpnessIsCostOverMedian) {
  const auto focals = log_grid(5);
  const std::vector<double> costs{4, 2, 1, 8, 6};
  EXPECT_DOUBLE_EQ(curve_minimum(costs, focals)->sharpness, 1.0 / 4.0);
  const std::vector<double> zeros{0, 0, 0, 0, 1};
  EXPECT_EQ(curve_minimum(zeros, focals)->sharpness, 1.0);
  // Symmetric neighbours leave the focal on the grid.
  const std::vector<double> sym{5, 2, 1, 2, 5};
  EXPECT_EQ(curve_minimum(sym, focals)->focal_px, focals[2]);
}

TEST(ModelRay, AngleAndPixelScaleMatchTheModel) {
  const double f = 800.0;
  for (const CameraModel model : {CameraModel::Pinhole, CameraModel::EquidistantFisheye}) {
    for (const double r : {0.0, 10.0, 400.0, 1200.0}) {
      // The factors 0.6 and −0.8 form a unit direction, so the image radius is r itself, and the
      // unequal sizes and signs expose swapped or mirrored axes.
      const double x = 0.6 * r;
      const double y = -0.8 * r;
      const Vec3 ray = model_ray(model, x, y, f);
      EXPECT_NEAR(std::hypot(ray[0], ray[1], ray[2]), 1.0, 1e-15);
      const double angle = std::atan2(std::hypot(ray[0], ray[1]), ray[2]);
      const double want = model == CameraModel::Pinhole ? std::atan(r / f) : r / f;
      EXPECT_NEAR(angle, want, 1e-14);
      // The centre is left out because x / y is 0/0 there, and because the radii h and −h give the
      // same angle, making the numeric slope divide by zero.
      if (r > 0.0) {
        EXPECT_NEAR(ray[0] / ray[1], x / y, 1e-12);
        // Pixels per radian: the radius change over the angle change for a small step.
        const double h = 1e-3;
        const auto ang = [&](double rr) {
          const Vec3 v = model_ray(model, 0.6 * rr, -0.8 * rr, f);
          return std::atan2(std::hypot(v[0], v[1]), v[2]);
        };
        // A central difference. For the pinhole at r = 400 the expected scale is f + r²/f = 800 +
        // 200 = 1000 pixels per radian, while the fisheye stays at 800 for every radius.
        const double numeric = 2 * h / (ang(r + h) - ang(r - h));
        EXPECT_NEAR(pixel_scale(model, r, f) / numeric, 1.0, 1e-6);
      }
    }
  }
  EXPECT_FALSE(focal_admissible(CameraModel::Pinhole, 0.0, 10.0));
  EXPECT_TRUE(focal_admissible(CameraModel::Pinhole, 1.0, 10.0));
  // The bound is strict: this focal puts the edge at an angle of π, which is refused, while the
  // next one puts it at 3.1 and passes.
  EXPECT_FALSE(focal_admissible(CameraModel::EquidistantFisheye, 10.0 / std::numbers::pi, 10.0));
  EXPECT_TRUE(focal_admissible(CameraModel::EquidistantFisheye, 10.0 / 3.1, 10.0));
}

TEST(PairEdgeRadius, NinetyNinthPercentileOfBothImages) {
  std::vector<std::pair<double, double>> a, b;
  for (int i = 0; i < 50; ++i) {
    a.emplace_back(static_cast<double>(i), 0.0);
    b.emplace_back(0.0, static_cast<double>(50 + i));
  }
  // One image holds the radii 0 to 49 and the other 50 to 99. Quantiles taken per image would be
  // 48.51 and 98.51, so 98.01 shows that the radii are pooled first.
  const ScanCandidate c = ScanCandidate::from_centred(0, 1, a, b, 0);
  // Radii 0..99: position 0.99·99 = 98.01.
  EXPECT_NEAR(pair_edge_radius(c), 98.01, 1e-12);
  EXPECT_EQ(pair_edge_radius(ScanCandidate::from_centred(0, 1, {}, {}, 0)), 0.0);
}

TEST(F32Cell, StoresRoundedRaysAndComparesInSinglePrecision) {
  F32Cell cell = F32Cell::make(3);
  EXPECT_EQ(cell.rays_a.size(), 3u);
  EXPECT_EQ(cell.thresholds, std::vector<float>(3, 0.0f));
  // Both rays have unit length, and components such as 0.1 and 1/3 have no exact single-precision
  // value, so the rounding is visible in what set returns.
  const Vec3 a{0.1, 0.2, std::sqrt(0.95)};
  const Vec3 b{1.0 / 3.0, 0.0, std::sqrt(8.0) / 3.0};
  const auto [ra, rb] = cell.set(1, a, b, 1e-3);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(ra[k], static_cast<double>(static_cast<float>(a[k])));
    EXPECT_EQ(rb[k], static_cast<double>(static_cast<float>(b[k])));
  }
  EXPECT_EQ(cell.rays_a.y[1], static_cast<float>(0.2));
  EXPECT_EQ(cell.thresholds[1], static_cast<float>(1e-3));

  // Double lists say 0 below, 1 not, 2 NaN; the cell says the opposite for 0 and 1.
  const std::vector<double> res{0.5, 2.0, kNaN};
  const std::vector<double> thr{1.0, 1.0, 1.0};
  EXPECT_EQ(cell_collect_below(nullptr, res, thr, 3), (std::vector<std::uint8_t>{1, 0, 0}));
  cell.thresholds = {1.0f, 1.0f, 1.0f};
  cell.residuals = {2.0f, 0.5f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(cell_collect_below(&cell, res, thr, 3), (std::vector<std::uint8_t>{0, 1, 0}));
}

TEST(ColumnScan, CertifiedFocalsAndParallaxPovertyKeepVoteOrder) {
  // The four votes cover all combinations of certified and rotation ratio, so each filter is seen
  // to ignore the other field.
  std::vector<ScanVote> votes(4);
  votes[0].focal_px = 10, votes[0].certified = true, votes[0].rotation_ratio = 0.5;
  votes[1].focal_px = 20;
  votes[2].focal_px = 30, votes[2].certified = true;
  votes[3].focal_px = 40, votes[3].rotation_ratio = 0.25;
  EXPECT_EQ(ColumnScan::certified_focals(votes), (std::vector<double>{10, 30}));
  EXPECT_EQ(ColumnScan::parallax_poverty(votes), (std::vector<double>{0.5, 0.25}));
  EXPECT_TRUE(ColumnScan::certified_focals({}).empty());
}

TEST(ScanVoteHelpers, CoverageAndFovBand) {
  const std::vector<double> radii{0.0, 10.0};
  // The 0.9-quantile of {0, 10} is 9, and 9 / 18 = 0.5.
  EXPECT_DOUBLE_EQ(coverage_p90(radii, 18.0), 0.5);
  EXPECT_EQ(coverage_p90(radii, 0.0), 0.0);
  EXPECT_EQ(coverage_p90({}, 10.0), 0.0);
  const double edge = 1000.0;
  // The focals are chosen so that edge / f is 80°, 120° and 40°: inside the band, above it and
  // below it.
  EXPECT_TRUE(in_fov_band(edge, edge / (80.0 * std::numbers::pi / 180.0)));
  EXPECT_FALSE(in_fov_band(edge, edge / (120.0 * std::numbers::pi / 180.0)));
  EXPECT_FALSE(in_fov_band(edge, edge / (40.0 * std::numbers::pi / 180.0)));
}

}  // namespace
}  // namespace orvane_core::geometry::focal_vote::column_scan
