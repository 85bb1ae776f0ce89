/*
 * Tests the shared RANSAC loop on a line-fitting problem and the flag-to-index helper on random
 * bytes. The loop test solves the same seeded problem with an exact scorer and with one that gives
 * up early, then requires identical answers from fewer point tests. LineProblem supplies the fit
 * used for both minimal samples and refits, and its counter, which the scorers raise, must be
 * reset between the two runs.
 */
#include "orvane_core/geometry/ransac/lo_ransac.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace orvane_core::geometry::ransac {
namespace {

// Lines y = a·x + b through noisy points with outliers: a small model on which to compare scorers.
using Line = std::array<double, 2>;

struct LineProblem {
  std::vector<double> x, y;
  double tol = 0.05;
  std::size_t scored_points = 0;  // how many point tests the scorers ran

  // Least squares over the given points: (0, 1) and (1, 3) give den = 2·1 − 1 = 1, a = (2·3 − 1·4)
  // / 1 = 2 and b = (4 − 2) / 2 = 1.
  std::optional<Line> fit(std::span<const std::size_t> idx) const {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i : idx) sx += x[i], sy += y[i], sxx += x[i] * x[i], sxy += x[i] * y[i];
    const double n = static_cast<double>(idx.size());
    const double den = n * sxx - sx * sx;
    // den vanishes when all x coincide or idx is empty, and the negated test also catches NaN.
    // This return comes before any division.
    if (!(std::fabs(den) > 1e-12)) return std::nullopt;
    const double a = (n * sxy - sx * sy) / den;
    return Line{a, (sy - a * sx) / n};
  }
  bool inlier(const Line& m, std::size_t i) const { return std::fabs(y[i] - (m[0] * x[i] + m[1])) < tol; }
};

LineProblem make_problem(std::uint64_t seed, double outlier_share) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.01);
  LineProblem p;
  for (int i = 0; i < 400; ++i) {
    const double x = u(gen);
    p.x.push_back(x);
    // u is uniform on [−1, 1), so u < 2·share − 1 holds with probability `share`: 0.2 gives the
    // limit −0.6. Inlier noise of 0.01 lies well within the tolerance of 0.05.
    p.y.push_back(u(gen) < 2.0 * outlier_share - 1.0 ? 3.0 * u(gen) : 0.7 * x - 0.2 + noise(gen));
  }
  return p;
}

// Solver, refit and settings are the same for any scorer, so differing results can only come from
// the scorer. The loop passes the bar if the scorer accepts a third argument.
template <class Score>
std::optional<LoRansacBest<Line>> run(LineProblem& p, std::uint64_t seed, Score&& score) {
  const LoRansacSettings settings{2, 2, 0.999, seed, 2000, true};
  auto solve = [&](std::span<const std::size_t> sample, std::vector<Line>& out) {
    // A degenerate sample adds no candidate but still uses up an iteration.
    if (auto m = p.fit(sample)) out.push_back(*m);
  };
  auto refit = [&](const Line&, std::span<const std::size_t> inliers) { return p.fit(inliers); };
  return lo_ransac<Line>(p.x.size(), settings, solve, score, refit);
}

// A scorer told the count to beat may stop early and leave its flags half written: the best model, its
// flags, its count and the iteration count stay those of the exact scorer, while fewer points are tested.
TEST(LoRansac, ScorerThatStopsBelowTheBarGivesTheSameAnswer) {
  for (const double share : {0.2, 0.5, 0.8}) {
    for (std::uint64_t seed = 0; seed < 6; ++seed) {
      LineProblem p = make_problem(seed + 100, share);
      auto exact = [&](const Line& m, std::span<std::uint8_t> flags) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < p.x.size(); ++i) {
          ++p.scored_points;
          flags[i] = p.inlier(m, i) ? 1 : 0;
          count += flags[i];
        }
        return count;
      };
      const auto want = run(p, seed, exact);
      const std::size_t exact_tests = p.scored_points;
      p.scored_points = 0;
      auto bounded = [&](const Line& m, std::span<std::uint8_t> flags, std::size_t bar) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < p.x.size(); ++i) {
          // Stops once even all remaining points could not beat the bar: with bar 300, 50 inliers
          // after 150 of 400 points can reach only 300, and a tie never replaces the best model.
          if (count + (p.x.size() - i) <= bar) {
            for (std::size_t k = i; k < p.x.size(); ++k) flags[k] = 7;  // garbage the loop must not read
            return count;
          }
          ++p.scored_points;
          flags[i] = p.inlier(m, i) ? 1 : 0;
          count += flags[i];
        }
        return count;
      };
      const auto got = run(p, seed, bounded);
      ASSERT_EQ(want.has_value(), got.has_value());
      if (!want) continue;
      EXPECT_EQ(want->model, got->model) << share << " " << seed;
      EXPECT_EQ(want->mask, got->mask) << share << " " << seed;
      EXPECT_EQ(want->count, got->count);
      EXPECT_EQ(want->iterations, got->iterations);
      EXPECT_LT(p.scored_points, exact_tests);
    }
  }
}

TEST(LoRansac, FlaggedIndexesAreTheNonZeroFlagsInOrder) {
  std::mt19937 gen(3);
  // Sizes sit around the 16-flag block: 15 uses only the tail loop, 16 only the block, 17 both.
  for (const std::size_t n : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 100, 2000}) {
    for (const int density : {0, 30, 70, 100}) {
      std::vector<std::uint8_t> flags(n);
      // Any non-zero byte counts as set.
      for (auto& f : flags)
        f = static_cast<int>(gen() % 100) < density ? static_cast<std::uint8_t>(1 + gen() % 255) : 0;
      std::vector<std::size_t> want;
      for (std::size_t i = 0; i < n; ++i)
        if (flags[i]) want.push_back(i);
      // The filler is larger than any index here, so a slot counted but never written would show
      // up in the comparison.
      std::vector<std::size_t> got(n + 8, 99999);
      const std::size_t kept = flagged_indexes(flags, got.data());
      got.resize(kept);
      EXPECT_EQ(got, want) << n << " flags at " << density << " %";
    }
  }
}

}  // namespace
}  // namespace orvane_core::geometry::ransac
