/*
 * Small hand-built inputs pin both estimators to results that can be worked out on paper: exact
 * length ratios, tie counts, and the sign flip of the orientation vote under reflection. The
 * length tests collect their observations in Rows and run the solver from there, while the
 * orientation tests pass flat arrays directly. Both groups also cover the empty outcome and the
 * inputs that must stop with a contract message.
 */
#include "orvane_core/geometry/translation_averaging/relative_lengths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "orvane_core/geometry/translation_averaging/orientation_reading.hpp"
#include "orvane_core/reconstruction/triangulation/contract_test_support.hpp"

namespace orvane_core::geometry::translation_averaging {
namespace {

using orvane_core::reconstruction::triangulation::testing::expect_contract;

// The four vectors are parallel and add keeps them equal in length. They stay public so that a
// test can lengthen just one and trigger the length check.
struct Rows {
  std::vector<std::uint32_t> edge, frame, point;
  std::vector<double> depth;
  void add(std::uint32_t e, std::uint32_t f, std::uint32_t p, double z) {
    edge.push_back(e);
    frame.push_back(f);
    point.push_back(p);
    depth.push_back(z);
  }
  RelativeLengths run(std::size_t n_edges, std::size_t rounds = LENGTH_IRLS_ROUNDS,
                      std::size_t min_tied = LENGTH_MIN_TIED_ROWS) const {
    return relative_lengths(edge, frame, point, depth, n_edges, rounds, min_tied);
  }
};

// The log lengths differ by ln 2 ≈ 0.693 and their median is 0, so they are −0.347 and 0.347,
// which is 1/√2 and √2 after exp.
TEST(RelativeLengths, HalfTheDepthsIsTwiceTheBaseline) {
  Rows rows;
  const double z[3] = {4.0, 6.0, 9.0};
  for (std::uint32_t p = 0; p < 3; ++p) rows.add(0, 0, p, z[p]);
  for (std::uint32_t p = 0; p < 3; ++p) rows.add(1, 0, p, z[p] / 2.0);
  const auto r = rows.run(2);
  EXPECT_NEAR(r.lengths[0], 1.0 / std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(r.lengths[1], std::sqrt(2.0), 1e-12);
  EXPECT_EQ(r.n_tied, (std::vector<std::uint64_t>{3, 3}));
  EXPECT_NEAR(r.scatter[0], 0.0, 1e-12);
  // Zero rounds run one, like one round.
  const auto r0 = rows.run(2, 0), r1 = rows.run(2, 1);
  // Compares bits rather than values within a tolerance, since both calls must run the same single
  // round.
  EXPECT_EQ(std::memcmp(r0.lengths.data(), r1.lengths.data(), 2 * sizeof(double)), 0);
}

TEST(RelativeLengths, TooFewTiedRowsStateNoLengthButReportTheCount) {
  Rows rows;
  // Points 0 and 1 are seen by both edges and point 2 by edge 0 alone, so each edge has 2 tied
  // rows, one short of the default minimum of 3.
  for (std::uint32_t p = 0; p < 3; ++p) rows.add(0, 0, p, 5.0 + p);
  for (std::uint32_t p = 0; p < 2; ++p) rows.add(1, 0, p, 2.0 + p);
  rows.add(1, 3, 9, 1.0);  // untied
  const auto r = rows.run(3);
  EXPECT_EQ(r.n_tied, (std::vector<std::uint64_t>{2, 2, 0}));
  for (double l : r.lengths) EXPECT_TRUE(std::isnan(l));
  for (double s : r.scatter) EXPECT_TRUE(std::isnan(s));
  // min_tied 0: every edge states, the row-less one at its carried gauge value.
  const auto all = rows.run(3, 2, 0);
  // Edge 2 has no rows, so its log length is never fitted: it starts at 0 and only moves with the
  // median shift, which keeps it finite.
  for (double l : all.lengths) EXPECT_TRUE(std::isfinite(l));
  EXPECT_TRUE(std::isnan(all.scatter[2]));
  EXPECT_TRUE(std::isfinite(all.scatter[1]));
}

TEST(RelativeLengths, NoRowsGiveNaNAndBrokenRowsStop) {
  const auto r = Rows{}.run(2);
  EXPECT_TRUE(std::isnan(r.lengths[0]) && std::isnan(r.scatter[1]));
  Rows rows;
  rows.add(0, 0, 0, 1.0);
  // Leaves two frames against one edge, so the length check must fire before any row is read.
  rows.frame.push_back(1);
  expect_contract([&] { rows.run(1); }, "frame_of_row length mismatch");
  rows = Rows{};
  // Edge 2 is the first index outside a count of 2.
  rows.add(2, 0, 0, 1.0);
  expect_contract([&] { rows.run(2); }, "index out of range");
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    rows = Rows{};
    rows.add(0, 0, 0, bad);
    expect_contract([&] { rows.run(1); }, "depth_of_row must be finite and positive");
  }
}

// The depths carry no noise, so the fit must recover x_true almost exactly whatever values the
// generator yields.
TEST(RelativeLengths, ConjugateGradientSolvesTheReducedSystem) {
  // Three edges chained over shared points, with known log lengths.
  Rows rows;
  const double x_true[3] = {0.0, 0.4, -0.3};
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> u(1.0, 3.0);
  for (std::uint32_t p = 0; p < 12; ++p) {
    const double d = u(rng);
    // Skips one edge per point: point 0 keeps edges 1 and 2, point 1 keeps 0 and 1, point 2 keeps
    // 0 and 2. Every row therefore has a partner, each edge gets 8 rows, and all three edges are
    // linked.
    for (std::uint32_t e = 0; e < 3; ++e)
      if ((p + e) % 3 != 0) rows.add(e, 0, p, std::exp(d - x_true[e]));
  }
  const auto r = rows.run(3);
  // Gauged so the median log length is 0: x − median(x) = {0, 0.4, −0.3} − 0.
  for (std::size_t e = 0; e < 3; ++e) EXPECT_NEAR(std::log(r.lengths[e]), x_true[e], 1e-9);
}

// Negating the centres while keeping the rays mirrors the triangulated points through the origin,
// so every front test changes sign while the angles between rays stay the same.
TEST(OrientationReading, ReflectingTheCentresNegatesTheVoteExactly) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const std::vector<double> centres{0, 0, 0, 1, 0, 0, 0.5, 0.8, 0.1};
  std::vector<double> rays;
  std::vector<std::uint32_t> point, frame;
  for (std::uint32_t p = 0; p < 20; ++p) {
    const double x[3] = {u(rng), u(rng), 4.0 + u(rng)};
    for (std::uint32_t f = 0; f < 3; ++f) {
      // Points 0, 5, 10 and 15 keep only their first ray, leaving 16 of the 20 points with three
      // rays each.
      if (p % 5 == 0 && f > 0) continue;  // a lone ray: skipped
      // A little noise in x and y stops the rays from meeting exactly, so the triangulation has a
      // real residual to handle.
      double d[3] = {x[0] - centres[3 * f] + 0.01 * u(rng), x[1] - centres[3 * f + 1] + 0.01 * u(rng),
                     x[2] - centres[3 * f + 2]};
      const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      for (double v : d) rays.push_back(v / n);
      point.push_back(p);
      frame.push_back(f);
    }
  }
  const auto r = orientation_reading(centres, rays, point, frame, 0.01);
  std::vector<double> neg(centres.size());
  for (std::size_t k = 0; k < centres.size(); ++k) neg[k] = -centres[k];
  const auto m = orientation_reading(neg, rays, point, frame, 0.01);
  EXPECT_GT(r.angw, 0.0);
  // Exact equality is intended: each term is the same angle times a count difference of opposite
  // sign, added in the same order.
  EXPECT_EQ(m.angw, -r.angw);
  EXPECT_EQ(m.obs_front, r.obs_total - r.obs_front);
  EXPECT_EQ(r.obs_total, 16u * 3u);
  EXPECT_EQ(r.pts + r.thin + r.behind, 16u);
  // The thin count depends on ray angles alone and is equal in both runs, so pts + behind must be
  // equal too; this is that identity rearranged.
  EXPECT_EQ(m.behind, r.pts + (r.behind - m.pts));
}

// Two points with one ray each leave no group to triangulate, so the result holds its defaults,
// including a margin of 1.
TEST(OrientationReading, LoneRaysCountNowhereAndBrokenInputStops) {
  const std::vector<double> centres{0, 0, 0}, rays{0, 0, 1, 0, 1, 0};
  const std::vector<std::uint32_t> point{0, 1}, frame{0, 0};
  const auto r = orientation_reading(centres, rays, point, frame, 0.0);
  EXPECT_EQ(r.angw, 0.0);
  EXPECT_EQ(r.obs_total, 0u);
  EXPECT_EQ(r.obs_frac, 0.0);
  EXPECT_EQ(r.margin_frac, 1.0);
  const std::vector<std::uint32_t> one{0};
  expect_contract([&] { orientation_reading(centres, rays, point, one, 0.0); },
                  "frame_of_ray length mismatch");
  expect_contract([&] { orientation_reading(centres, std::vector<double>(3), point, frame, 0.0); },
                  "rays_world must be n_ray * 3");
  // Only one centre is given, so frame 1 is just past the end.
  const std::vector<std::uint32_t> far{0, 1};
  expect_contract([&] { orientation_reading(centres, rays, point, far, 0.0); }, "index out of range");
}

}  // namespace
}  // namespace orvane_core::geometry::translation_averaging
