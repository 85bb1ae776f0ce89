/*
 * Checks the averaging on small graphs whose answer is known from their geometry: a rigid
 * triangle, a colinear path, a hanging frame, empty or non-finite input and broken contracts.
 * Graph::of derives exact directions from chosen centres, view lends them to the functions under
 * test, and the assertions compare the centres and the census with what the geometry allows.
 */
#include "orvane_core/geometry/translation_averaging/translation_averaging.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "orvane_core/reconstruction/triangulation/contract_test_support.hpp"

namespace orvane_core::geometry::translation_averaging {
namespace {

using orvane_core::reconstruction::triangulation::testing::expect_contract;

// Owns the arrays that a TranslationGraph only borrows, so it must outlive the views taken from
// it. A view also has to be taken again after an array changes size.
struct Graph {
  std::vector<std::uint32_t> i, j;
  std::vector<double> dirs, weights;
  std::size_t n = 0;

  // Exact unit directions between the given centres.
  static Graph of(const std::vector<Vec3>& c,
                  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges, double w = 1.0) {
    Graph g;
    g.n = c.size();
    for (auto [a, b] : edges) {
      g.i.push_back(a);
      g.j.push_back(b);
      const Vec3 d{c[b][0] - c[a][0], c[b][1] - c[a][1], c[b][2] - c[a][2]};
      // Two joined centres must differ, since a zero distance would put NaN into the directions.
      const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      for (double v : d) g.dirs.push_back(v / len);
      g.weights.push_back(w);
    }
    return g;
  }
  TranslationGraph view() const { return {i, j, dirs, weights, std::nullopt, std::nullopt, n}; }
};

// Has unit sides, so a correct lambda can be read directly as the side length.
const std::vector<Vec3> kTriangle{{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.5, std::sqrt(3.0) / 2.0, 0.0}};

TEST(TranslationAveraging, EquilateralTriangleIsReadOffTheNullSpace) {
  const Graph g = Graph::of(kTriangle, {{0, 1}, {1, 2}, {2, 0}});
  // One round keeps the caller's weights; later rounds reweight on rounding-level residuals, which
  // rescales the answer (the gauge follows the round's weights) but keeps its shape.
  const auto r = average_translations(g.view(), 1);
  EXPECT_EQ(r.census.n_null, 1u);
  EXPECT_EQ(r.census.n_loose, 0u);
  EXPECT_EQ(r.census.n_free, 0u);
  EXPECT_TRUE(r.census.read_off_null);
  EXPECT_TRUE(r.census.solved);
  ASSERT_EQ(r.centres.size(), 3u);
  // Σ w d·Δ = Σ w₀ = 3 with three unit sides puts the corners at their true spacing.
  const Vec3 mean{0.5, std::sqrt(3.0) / 6.0, 0.0};
  for (std::size_t f = 0; f < 3; ++f)
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(r.centres[f][k], kTriangle[f][k] - mean[k], 1e-9);
  for (double l : r.lambda) EXPECT_NEAR(l, 1.0, 1e-9);
  for (double res : r.residual) EXPECT_NEAR(res, 0.0, 1e-9);

  // Scaling every weight leaves the answer unchanged.
  const Graph g7 = Graph::of(kTriangle, {{0, 1}, {1, 2}, {2, 0}}, 7.0);
  const auto r7 = average_translations(g7.view(), 1);
  for (std::size_t f = 0; f < 3; ++f)
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(r7.centres[f][k], r.centres[f][k], 1e-9);

  const auto r5 = average_translations(g.view(), TRANSLATION_IRLS_ROUNDS);
  EXPECT_TRUE(r5.census.solved && r5.census.read_off_null);
  // The sides are 1, so the first edge's lambda is itself the factor between this answer and the
  // true triangle.
  const double scale = r5.lambda[0];
  EXPECT_GT(scale, 0.0);
  for (std::size_t f = 0; f < 3; ++f)
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_NEAR(r5.centres[f][k], scale * (kTriangle[f][k] - mean[k]), 1e-9);
}

// The edges all run along x and restrict only motion across it, so the three gaps can stretch
// independently. That leaves more than the one null dimension that scale accounts for, and
// read_off_null must be false.
TEST(TranslationAveraging, ColinearPathLeavesFreeDirectionsAndUsesTheRangeSolution) {
  const std::vector<Vec3> c{{0, 0, 0}, {1, 0, 0}, {3, 0, 0}, {4, 0, 0}};
  const Graph g = Graph::of(c, {{0, 1}, {1, 2}, {2, 3}});
  const auto r = average_translations(g.view(), 3);
  EXPECT_GE(r.census.n_null, 2u);
  EXPECT_GE(r.census.n_free, 1u);
  EXPECT_FALSE(r.census.read_off_null);
  const auto reading = direction_reading(g.view());
  EXPECT_GE(reading.n_free, 1u);
  EXPECT_FALSE(reading.solved);
  EXPECT_EQ(reading.n_lengths, 0u);
}

TEST(TranslationAveraging, LengthsCountOnlyWithBothListsAndUsableEntries) {
  const Graph g = Graph::of(kTriangle, {{0, 1}, {1, 2}, {2, 0}});
  // The second edge drops out through its NaN length and the third through its zero weight, which
  // leaves a count of 1. Lengths without the weight list count as 0.
  const std::vector<double> lengths{1.0, std::nan(""), 2.0}, lw{1.0, 1.0, 0.0};
  TranslationGraph v = g.view();
  v.lengths = lengths;
  EXPECT_EQ(average_translations(v, 1).census.n_lengths, 0u);
  v.length_weights = lw;
  EXPECT_EQ(average_translations(v, 1).census.n_lengths, 1u);
  EXPECT_EQ(direction_reading(v).n_lengths, 0u);
  // Lengths of 2 on unit sides still give lambda 1: they state ratios only, and the gauge sets the
  // size.
  const std::vector<double> all{2.0, 2.0, 2.0}, ones{1.0, 1.0, 1.0};
  v.lengths = all;
  v.length_weights = ones;
  const auto r = average_translations(v, 1);
  EXPECT_EQ(r.census.n_lengths, 3u);
  for (double l : r.lambda) EXPECT_NEAR(l, 1.0, 1e-9);
}

TEST(TranslationAveraging, DegenerateGraphsComeBackUnsolved) {
  const Graph g = Graph::of(kTriangle, {{0, 1}, {1, 2}, {2, 0}});
  const auto zero_rounds = average_translations(g.view(), 0);
  EXPECT_FALSE(zero_rounds.census.solved);
  EXPECT_EQ(zero_rounds.census.lam_max, 0.0);
  EXPECT_TRUE(std::isnan(zero_rounds.census.gap));
  EXPECT_TRUE(zero_rounds.centres.empty());

  // Four frames without edges give a 12 × 12 form of zeros, so all 12 eigenvalues are null. Each
  // frame's share is 3, above the 0.5 limit, and all four count as loose.
  Graph none;
  none.n = 4;
  const auto r = average_translations(none.view(), 2);
  EXPECT_FALSE(r.census.solved);
  EXPECT_TRUE(r.lambda.empty());
  EXPECT_EQ(r.census.n_null, 12u);
  EXPECT_EQ(r.census.n_loose, 4u);

  // No frames at all takes the zero-dimension return in spectrum, where no null vector is counted.
  Graph empty;
  const auto e = average_translations(empty.view(), 2);
  EXPECT_FALSE(e.census.solved);
  EXPECT_EQ(e.census.n_null, 0u);

  // A non-finite direction gives an unsolved answer, not a hang.
  Graph bad = g;
  bad.dirs[0] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(average_translations(bad.view(), 2).census.solved);
}

// The fourth frame hangs on a single edge and can slide along it without cost. Together with the
// overall scale that makes two null dimensions, and the slide belongs mostly to that frame.
TEST(TranslationAveraging, AHangingFrameSlidesAndCountsAsLoose) {
  const std::vector<Vec3> c{kTriangle[0], kTriangle[1], kTriangle[2], {0.5, 2.0, 0.3}};
  const Graph g = Graph::of(c, {{0, 1}, {1, 2}, {2, 0}, {2, 3}});
  const auto census = direction_reading(g.view());
  EXPECT_GE(census.n_null, 2u);
  EXPECT_GE(census.n_loose, 1u);
  EXPECT_FALSE(census.read_off_null);
}

// The graph is rebuilt between cases because unpack stops at the first broken rule, and an earlier
// defect would hide the one being tested.
TEST(TranslationAveraging, BrokenGraphsStop) {
  Graph g = Graph::of(kTriangle, {{0, 1}, {1, 2}, {2, 0}});
  g.i.pop_back();
  expect_contract([&] { average_translations(g.view(), 1); }, "edge_i and edge_j length mismatch");
  g = Graph::of(kTriangle, {{0, 1}, {1, 2}, {2, 0}});
  g.dirs.pop_back();
  expect_contract([&] { direction_reading(g.view()); }, "directions must be n_edge * 3");
  g = Graph::of(kTriangle, {{0, 1}, {1, 2}, {2, 0}});
  g.weights.pop_back();
  expect_contract([&] { average_translations(g.view(), 1); }, "weights must be one per edge");
  g = Graph::of(kTriangle, {{0, 1}, {1, 2}, {2, 0}});
  g.n = 2;
  expect_contract([&] { average_translations(g.view(), 1); }, "index out of range");
  // No rebuild is needed here: n is overwritten, and the frame bound is checked before the edge
  // indices.
  g.n = TRANSLATION_DENSE_FRAME_BOUND + 1;
  expect_contract([&] { direction_reading(g.view()); },
                  "n_frames exceeds the dense translation-averaging bound");
}

}  // namespace
}  // namespace orvane_core::geometry::translation_averaging
