#pragma once

// Relative baseline lengths on one common scale from the depths each pair's own solve implies: a
// least-squares fit of log z(edge, frame, point) = D(frame, point) − x(edge) with D eliminated, solved by
// diagonally preconditioned conjugate gradient inside rounds of robust row reweighting.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane_core::geometry::translation_averaging {

inline constexpr std::size_t LENGTH_IRLS_ROUNDS = 8;
inline constexpr std::size_t LENGTH_MIN_TIED_ROWS = 3;
inline constexpr std::size_t LENGTH_CG_STEPS = 200;
inline constexpr double LENGTH_CG_TOL = 1e-12;

struct RelativeLengths {
  std::vector<double> lengths;  // exp(x), median log length gauged to 0; NaN where none is stated
  std::vector<double> scatter;  // median |log residual| of the edge's rows in the last fit; NaN without rows
  std::vector<std::uint64_t> n_tied;  // rows whose (frame, point) occurs in two or more rows
};

// One round's reduced problem over the kept rows and their weights.
struct Fit {
  std::vector<std::uint32_t> row_edge;
  std::vector<std::uint32_t> row_group;
  std::vector<double> row_weight;
  std::vector<double> group_weight;       // W_g, 1 where not positive
  std::vector<double> diagonal;           // preconditioner, 1 where not positive
  std::vector<std::uint32_t> group_size;  // rows per group; a lone row centres to exactly 0
  std::size_t n_edges = 0;
  std::size_t n_groups = 0;

  // Per kept row: v minus its group's weighted mean.
  std::vector<double> centred(std::span<const double> v) const;
  // The reduced normal operator A·x (per edge).
  std::vector<double> apply(std::span<const double> x) const;
  // Per kept row: centred(y + x_e(r)).
  std::vector<double> residual(std::span<const double> y, std::span<const double> x) const;
};

// Improves x in place towards A·x = b (A = fit.apply), preconditioned by `diagonal`, at most
// LENGTH_CG_STEPS steps to a tolerance of LENGTH_CG_TOL × max|b|. Returns the steps taken.
std::size_t conjugate_gradient(const Fit& fit, std::span<const double> b, std::span<double> x,
                               std::span<const double> diagonal);

// The lengths of `n_edges` edges from rows (edge, frame, point, depth); an edge states a length when it
// has at least `min_tied` tied rows; `rounds` 0 runs one round. Unequal row lists, an edge index not below
// n_edges and a depth that is not finite and positive are contract breaks.
RelativeLengths relative_lengths(std::span<const std::uint32_t> edge_of_row,
                                 std::span<const std::uint32_t> frame_of_row,
                                 std::span<const std::uint32_t> point_of_row,
                                 std::span<const double> depth_of_row, std::size_t n_edges,
                                 std::size_t rounds, std::size_t min_tied);

}  // namespace orvane_core::geometry::translation_averaging
