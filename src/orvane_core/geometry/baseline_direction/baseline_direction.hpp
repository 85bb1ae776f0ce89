#pragma once

// Baseline directions of view-graph edges whose camera rotations are known, from the coplanarity of
// each shared point's two world rays: the baseline is the null direction of the stacked unit normals
// r_i × r_j, refitted in trimmed rounds and signed by a cheirality vote.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::geometry::baseline_direction {

using orvane_core_base::geometry::Vec3;

// No defaults: every caller states all three.
struct BaselineDirectionOptions {
  double tol_rad = 0.0;        // a row whose parallax is at or below this is dropped
  std::size_t rounds = 0;      // trimmed refit rounds
  double keep_fraction = 0.0;  // share of the cleared rows each round keeps, never fewer than three
};

struct BaselineDirection {
  Vec3 direction{};                  // unit, from the first frame's centre to the second's
  std::size_t n_rows = 0;            // offsets[e+1] − offsets[e]
  std::size_t n_used = 0;            // rows whose parallax cleared tol_rad
  double condition = 0.0;            // second-smallest / smallest singular value; +inf when the smallest is 0
  double parallax_median_deg = 0.0;  // over the cleared rows
  double parallax_max_deg = 0.0;     // over all the edge's rows
  double cheiral_fraction = 0.0;     // share of the sign vote won by the direction
  double residual_median_rad = 0.0;  // median |n·d| over the cleared rows
};

// One entry per edge of `offsets` (n_edge + 1 boundaries; edge e owns rows offsets[e] .. offsets[e+1]
// of the flat xyz triples `rays_i` and `rays_j`), absent when fewer than three rows clear tol_rad or a
// solve has no answer. Edges run on the process-wide pool; the output is in edge order. Unequal ray
// lists, a length not a multiple of 3, decreasing offsets or an offset past the rows are contract breaks.
// Every refit round polls `progress`; a cancelled call stops with Cancelled. The four-argument form
// cannot be cancelled.
using BaselineDirections = std::vector<std::optional<BaselineDirection>>;
std::expected<BaselineDirections, orvane_progress::Cancelled> baseline_directions(
    std::span<const double> rays_i, std::span<const double> rays_j, std::span<const std::uint64_t> offsets,
    const BaselineDirectionOptions& options, const orvane_progress::Progress& progress);
inline BaselineDirections baseline_directions(std::span<const double> rays_i, std::span<const double> rays_j,
                                              std::span<const std::uint64_t> offsets,
                                              const BaselineDirectionOptions& options) {
  return *baseline_directions(rays_i, rays_j, offsets, options, orvane_progress::Progress::none());
}

// The keep count of a round: min(n_used, max(3, round-half-even(keep_fraction · n_used))), a NaN product
// counting as 3 and a huge one saturating.
std::size_t keep_count(double keep_fraction, std::size_t n_used);

}  // namespace orvane_core::geometry::baseline_direction
