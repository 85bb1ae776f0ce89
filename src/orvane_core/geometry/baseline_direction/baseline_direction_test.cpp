/*
 * Checks the edge solver on synthetic ray pairs whose true baseline is the difference of two
 * chosen centres. A helper appends one edge at a time to flat ray lists and closes it with an
 * offset, so repeated calls build a multi-edge input. The tests cover accuracy, trimming, absent
 * results, overflow, cancellation and shape errors, and one compares single-threaded with
 * multi-threaded output bit by bit. Option braces follow the field order: parallax bound, rounds,
 * keep fraction.
 */
#include "orvane_core/geometry/baseline_direction/baseline_direction.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "orvane_core/reconstruction/triangulation/contract_test_support.hpp"

namespace orvane_core::geometry::baseline_direction {
namespace {

using orvane_core::reconstruction::triangulation::testing::expect_contract;

Vec3 unit(const Vec3& a) {
  const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  return {a[0] / n, a[1] / n, a[2] / n};
}

// Rows of one edge: world rays from centres ci and cj to random points in front of both.
void add_edge(std::vector<double>& ri, std::vector<double>& rj, std::vector<std::uint64_t>& offsets,
              const Vec3& ci, const Vec3& cj, int n, std::mt19937& rng, double noise = 0.0) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // A normal distribution requires a positive spread, so 1.0 stands in when noise is zero; no
  // sample is drawn in that case.
  std::normal_distribution<double> g(0.0, noise > 0.0 ? noise : 1.0);
  for (int k = 0; k < n; ++k) {
    // Depth runs from 5 to 7 while the centres used here lie close to z = 0, so each point is in
    // front of both.
    const Vec3 x{u(rng) * 2.0, u(rng) * 2.0, 6.0 + u(rng)};
    Vec3 a = unit({x[0] - ci[0], x[1] - ci[1], x[2] - ci[2]});
    Vec3 b = unit({x[0] - cj[0], x[1] - cj[1], x[2] - cj[2]});
    if (noise > 0.0) {
      // Each ray is disturbed separately, so the pair is no longer exactly coplanar with the
      // baseline; renormalising keeps the length at 1, as the sine-based parallax needs.
      a = unit({a[0] + noise * g(rng), a[1] + noise * g(rng), a[2] + noise * g(rng)});
      b = unit({b[0] + noise * g(rng), b[1] + noise * g(rng), b[2] + noise * g(rng)});
    }
    ri.insert(ri.end(), a.begin(), a.end());
    rj.insert(rj.end(), b.begin(), b.end());
  }
  // The new boundary is the total row count so far. The caller must start the list with 0 for the
  // first edge to own its rows.
  offsets.push_back(ri.size() / 3);
}

TEST(BaselineDirections, TwoCamerasGiveTheTrueBaselineWithEveryRowVotingForIt) {
  std::mt19937 rng(7);
  std::vector<double> ri, rj;
  std::vector<std::uint64_t> offsets{0};
  const Vec3 ci{0.3, -0.2, 0.1}, cj{1.1, 0.4, -0.3};
  add_edge(ri, rj, offsets, ci, cj, 40, rng);
  // Each of the two rounds keeps 0.8·40 = 32 rows.
  const auto out = baseline_directions(ri, rj, offsets, {0.001, 2, 0.8});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].has_value());
  const Vec3 truth = unit({cj[0] - ci[0], cj[1] - ci[1], cj[2] - ci[2]});
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[0]->direction[k], truth[k], 1e-9);
  // All 40 rows vote the same way and 40 / 40 is exactly 1, so no tolerance is needed.
  EXPECT_EQ(out[0]->cheiral_fraction, 1.0);
  EXPECT_EQ(out[0]->n_rows, 40u);
  EXPECT_EQ(out[0]->n_used, 40u);
  // Noise-free normals are all perpendicular to the baseline, so the smallest singular value is
  // only rounding error and the ratio becomes enormous.
  EXPECT_GT(out[0]->condition, 1e6);
  EXPECT_LT(out[0]->residual_median_rad, 1e-12);
  EXPECT_GT(out[0]->parallax_max_deg, out[0]->parallax_median_deg);
}

TEST(BaselineDirections, EndlessRoundsStopWhenCancelled) {
  std::mt19937 rng(3);
  std::vector<double> ri, rj;
  std::vector<std::uint64_t> offsets{0};
  add_edge(ri, rj, offsets, {0, 0, 0}, {1, 0, 0}, 30, rng, 1e-3);
  // The flag is already set before the call, so the first poll inside the round loop ends the
  // edge; the requested round count could never be completed.
  std::atomic<bool> stop{true};
  const auto progress = orvane_progress::Progress::create(nullptr, &stop);
  const BaselineDirectionOptions endless{0.001, std::numeric_limits<std::size_t>::max(), 0.8};
  EXPECT_EQ(baseline_directions(ri, rj, offsets, endless, progress).error(), orvane_progress::Cancelled{});
  // Clearing the flag makes the same progress object usable again, which shows that it reads the
  // flag live instead of remembering the earlier stop.
  stop = false;
  EXPECT_EQ(baseline_directions(ri, rj, offsets, {0.001, 3, 0.8}, progress).value().size(), 1u);
}

TEST(BaselineDirections, FewClearedRowsOrEmptyEdgesAreAbsentAndRowsBeforeTheFirstOffsetAreIgnored) {
  std::mt19937 rng(3);
  std::vector<double> ri, rj;
  std::vector<std::uint64_t> offsets{0};
  add_edge(ri, rj, offsets, {0, 0, 0}, {1, 0, 0}, 2, rng);  // rows 0, 1: no edge owns them below
  add_edge(ri, rj, offsets, {0, 0, 0}, {1, 0, 0}, 3, rng);
  // Edge 0 spans 2..2 and is empty; edge 1 owns rows 2, 3 and 4, exactly the minimum of three.
  const std::vector<std::uint64_t> offs{2, 2, 5};
  const auto out = baseline_directions(ri, rj, offs, {0.0, 1, 0.5});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].has_value());
  ASSERT_TRUE(out[1].has_value());
  EXPECT_EQ(out[1]->n_used, 3u);
  // Both rows may clear a zero bound, but two are still below the minimum of three.
  const std::vector<std::uint64_t> two{0, 2};
  EXPECT_FALSE(baseline_directions(ri, rj, two, {0.0, 1, 0.5})[0].has_value());
  // A NaN bound clears no row.
  EXPECT_FALSE(baseline_directions(ri, rj, offs, {std::nan(""), 1, 0.5})[1].has_value());
  EXPECT_TRUE(baseline_directions(ri, rj, std::vector<std::uint64_t>{}, {0.0, 1, 0.5}).empty());
  // A single boundary encloses no edge, whatever its value.
  EXPECT_TRUE(baseline_directions(ri, rj, std::vector<std::uint64_t>{4}, {0.0, 1, 0.5}).empty());
}

TEST(BaselineDirections, RowsWhoseProductsOverflowClearNothing) {
  std::mt19937 rng(5);
  std::vector<double> ri, rj;
  std::vector<std::uint64_t> offsets{0};
  add_edge(ri, rj, offsets, {0, 0, 0}, {1, 0.2, 0}, 20, rng);
  // Even the smaller factor overflows: (1e160)² = 1e320 exceeds the largest double, about 1.8e308,
  // so a·a becomes infinite and the row is unmeasurable.
  for (const double scale : {1e300, 1e160}) {
    std::vector<double> big = ri;
    for (double& x : big) x *= scale;
    const auto out = baseline_directions(big, rj, offsets, {0.001, 2, 0.8});
    EXPECT_FALSE(out[0].has_value()) << scale;  // once stated with condition +inf from zero normals
  }
}

TEST(BaselineDirections, KeepCountRoundsHalfToEvenAndSaturates) {
  struct Case {
    double fraction;
    std::size_t n_used, keep;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The rows without a note exercise the limits: 7.0·10 = 70 is capped at the 10 available, −20 is
  // raised to 3, and 0.5·3 = 1.5 rounds to 2 and is raised to 3.
  for (const Case& c : std::vector<Case>{{0.5, 10, 5},
                                         {0.25, 10, 3},  // 2.5 → 2, floored at 3
                                         {0.35, 10, 4},  // 3.5 → 4
                                         {0.45, 10, 4},  // 4.5 → 4
                                         {1.0, 10, 10},
                                         {7.0, 10, 10},
                                         {inf, 10, 10},
                                         {0.0, 10, 3},
                                         {-2.0, 10, 3},
                                         {std::nan(""), 10, 3},
                                         {0.5, 3, 3}})
    EXPECT_EQ(keep_count(c.fraction, c.n_used), c.keep) << c.fraction << " of " << c.n_used;
}

TEST(BaselineDirections, TrimmingDropsAnOutlierRowFromTheFinalSolve) {
  std::mt19937 rng(11);
  std::vector<double> ri, rj;
  std::vector<std::uint64_t> offsets{0};
  const Vec3 ci{0, 0, 0}, cj{1, 0.2, 0};
  add_edge(ri, rj, offsets, ci, cj, 30, rng);
  // Nudge a few rows' second rays off their epipolar planes.
  for (int r = 0; r < 3; ++r) {
    // The baseline lies in the xy plane and mostly along x, so a shift in y tilts the ray out of
    // the plane it shared with its partner.
    const Vec3 bad = unit({rj[3 * r], rj[3 * r + 1] + 0.05, rj[3 * r + 2]});
    for (int k = 0; k < 3; ++k) rj[3 * r + k] = bad[k];
  }
  // Each round keeps 0.8·30 = 24 rows, which leaves room to drop all three altered ones.
  const auto trimmed = baseline_directions(ri, rj, offsets, {0.001, 3, 0.8});
  // With zero rounds nothing is trimmed, so the altered rows pull on the only solve.
  const auto untrimmed = baseline_directions(ri, rj, offsets, {0.001, 0, 0.8});
  const Vec3 truth = unit(cj);
  // Signed components are compared, so a correct axis with the wrong sign would also fail.
  const auto err = [&](const Vec3& d) {
    return std::abs(d[0] - truth[0]) + std::abs(d[1] - truth[1]) + std::abs(d[2] - truth[2]);
  };
  EXPECT_LT(err(trimmed[0]->direction), 1e-9);
  EXPECT_GT(err(untrimmed[0]->direction), 1e-6);
  // Trimmed rows still count: n_used reports rows that cleared the parallax bound, not those in
  // the final solve.
  EXPECT_EQ(trimmed[0]->n_used, 30u);
}

TEST(BaselineDirections, BrokenShapesStopWithTheirMessages) {
  const std::vector<double> six(6, 0.5), three(3, 0.5), four(4, 0.5);
  expect_contract(
      [&] {
        baseline_directions(six, three, std::vector<std::uint64_t>{0, 1}, {0, 1, 1});
      },
      "rays_i and rays_j length mismatch");
  expect_contract(
      [&] {
        // Equal lengths pass the first check, so the multiple-of-three check is the one reached.
        baseline_directions(four, four, std::vector<std::uint64_t>{0, 1}, {0, 1, 1});
      },
      "rays must be three components per row");
  expect_contract(
      [&] {
        baseline_directions(six, six, std::vector<std::uint64_t>{0, 2, 1}, {0, 1, 1});
      },
      "offsets must be non-decreasing");
  expect_contract(
      [&] {
        // Six values make two rows, so the non-decreasing boundary 3 points past the end.
        baseline_directions(six, six, std::vector<std::uint64_t>{0, 3}, {0, 1, 1});
      },
      "offsets exceed the number of rows");
}

TEST(BaselineDirections, BitIdenticalOnOneAndAllThreads) {
  std::mt19937 rng(5);
  std::vector<double> ri, rj;
  std::vector<std::uint64_t> offsets{0};
  // The baseline changes with e, so a result stored in the wrong slot would show up as a mismatch.
  for (int e = 0; e < 64; ++e) add_edge(ri, rj, offsets, {0, 0, 0}, {1.0, 0.1 * e, 0.02 * e}, 25, rng, 1e-3);
  const auto run = [&](int threads) {
    // The arena caps how many threads may run the loop inside execute; a limit of 1 gives the
    // serial reference.
    tbb::task_arena arena(threads);
    return arena.execute([&] { return baseline_directions(ri, rj, offsets, {0.002, 2, 0.7}); });
  };
  const auto one = run(1), all = run(tbb::task_arena::automatic);
  ASSERT_EQ(one.size(), all.size());
  for (std::size_t e = 0; e < one.size(); ++e) {
    ASSERT_EQ(one[e].has_value(), all[e].has_value());
    if (one[e]) {
      // Comparing bytes is stricter than ==, which treats 0.0 and −0.0 as equal; it also accepts
      // identical NaN patterns.
      EXPECT_EQ(std::memcmp(&*one[e], &*all[e], sizeof(BaselineDirection)), 0) << e;
    }
  }
}

}  // namespace
}  // namespace orvane_core::geometry::baseline_direction
