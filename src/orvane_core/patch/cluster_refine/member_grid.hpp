#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/patch/cluster_refine/params.hpp"

namespace orvane_core::patch::cluster_refine {

// A member's image read on the template grid through its own shape at (x, y) (full-resolution pixels,
// pixel-centre convention), from the level the grid map picks, edge-clamped: R·R·ch values, grid samples
// row by row with their channels interleaved. None for a degenerate or non-finite shape, a non-finite
// sample coordinate or a level smaller than 2 × 2. Reads `radius` and `resolution` of the options.
std::optional<std::vector<float>> sample_member_grid(const ImageU8Pyramid& pyramid, double x, double y,
                                                     const std::array<double, 4>& shape,
                                                     const ClusterRefineOptions& options);

// The ZNCC self-similarity radius, in grid samples (at most 3), of such a grid of R × R samples; NaN when
// it holds fewer than R² values. A fourth channel is alpha and is not read.
double grid_self_similarity_radius(std::span<const float> grid, std::uint32_t resolution);

}  // namespace orvane_core::patch::cluster_refine
