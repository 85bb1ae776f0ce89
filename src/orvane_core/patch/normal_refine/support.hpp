#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/patch/cloud/oriented_patch.hpp"
#include "orvane_core/patch/normal_refine/params.hpp"

// Which samples of a patch's R × R grid count: the window weights and the support built from them, the
// middle square and 3 × 3 parts of a patch with their ZNCCs, and the re-anchoring of a patch at a view's
// keypoint. Cell (col, row) has flat index row·R + col and lies at s = (col + 0.5)·(2/R) − 1,
// t = 1 − (row + 0.5)·(2/R).
namespace orvane_core::patch::normal_refine {

using cloud::OrientedPatch;
using Keypoint = cloud::Vec2d;

// The R·R weights, row-major: "uniform" 1; "gaussian" exp(−ρ²/((σ + σ)·σ)) with ρ² = x² + y² of the cell's
// coordinates (k + 0.5)·(2/R) − 1; "gaussian_disk" the same, 0 where ρ² > 1.
std::vector<double> window_weights(WindowKind window, std::uint32_t resolution, double sigma);

// The cells of positive weight of one window and resolution, ascending.
struct Support {
  std::vector<std::size_t> cells;
  std::vector<double> weights;
  std::vector<float> sqrt_weights;  // sqrt in f64, rounded to f32
  double total = 0.0;               // the weights summed in order
};

Support build_support(WindowKind window, std::uint32_t resolution, double sigma);

// The middle-square ZNCC and the nine part ZNCCs, [row band][column band]; NaN where nothing was scored.
struct PartScores {
  double core = 0.0;
  std::array<std::array<double, 3>, 3> parts{};
};

// The middle square of a support (positions in its lists whose cell has lo ≤ row, col < hi, lo = ⌊R/4⌋,
// hi = R − ⌊R/4⌋) and the split of every grid cell into row band × column band (band 0 below ⌊R/3⌋,
// band 1 below R − ⌊R/3⌋, else band 2), ignoring the window.
struct Parts {
  std::vector<std::size_t> core;
  std::array<std::array<std::vector<std::size_t>, 3>, 3> parts;
  std::size_t cell_count = 0;  // R·R

  Parts() = default;
  Parts(const Support& support, std::uint32_t resolution);

  // The second stacks are the reference and the first the candidate: a flat reference row (sum of squared
  // deviations below 1e-6) leaves the average, a flat candidate row counts as 0. Support-compacted rows
  // are N = support_weights.size() long, full-grid rows R·R; `rows` rows of each. The middle square is
  // weighted by the support weights; the parts are plain ZNCCs, NaN when any of their samples is not
  // finite. Stacks or weights too short for the indexes are a contract break.
  PartScores read(std::span<const float> first_support, std::span<const float> second_support,
                  std::span<const float> first_full, std::span<const float> second_full, std::size_t rows,
                  std::span<const double> support_weights) const;
};

// The patch to render in a view: without a keypoint, or when the keypoint's ray misses the patch plane,
// the patch itself; otherwise the orthonormal frame about its normal, with v_axis as up hint, centred where
// the ray meets the plane (the offset projected onto the plane), w kept.
OrientedPatch view_render_patch(const OrientedPatch& patch, const ProjectedImage& view,
                                const std::optional<Keypoint>& keypoint);

// Per cell of the R × R grid: positive window weight and a pixel in the view for the rendered patch. One warp
// map, no resampling. `weights` must hold R·R values.
std::vector<bool> view_valid_mask(const OrientedPatch& patch, const ProjectedImage& view,
                                  std::uint32_t resolution, std::span<const double> weights,
                                  const std::optional<Keypoint>& keypoint);

}  // namespace orvane_core::patch::normal_refine
