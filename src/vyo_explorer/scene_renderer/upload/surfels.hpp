#pragma once

// Surfels: the points that carry an oriented patch, drawn as textured quads whose bitmaps share a patch
// atlas laid out like the thumbnail atlas.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "vyo_explorer/scene_renderer/gpu_types.hpp"
#include "vyo_explorer/scene_renderer/upload/thumbnails.hpp"

namespace vyo_explorer::scene_renderer::upload::patches {

inline constexpr const char* LOG_TARGET = "vyo_explorer::scene_renderer::upload::patches";

// The indexes below the smallest of `bitmap_count`, the point count and both half-vector lengths whose u
// half-vector is not exactly zero (a NaN component counts as non-zero), ascending.
std::vector<std::uint32_t> packed_points(const orvane_core::reconstruction::PointSet& set, std::size_t bitmap_count);

// One liveness word per instance, from its point index.
std::vector<std::uint32_t> patch_liveness(std::span<const gpu_types::PatchInstance> instances,
                                          const std::unordered_set<std::uint32_t>& deleted,
                                          const std::unordered_set<std::uint32_t>& called_out);

// The grid of `n` bitmaps of `resolution` pixels a side on a device with texture side `max_dimension`
// and `max_layers` layers; no cap on the columns beyond the page side.
thumbnails::AtlasLayout atlas_layout(std::uint32_t n, std::uint32_t resolution, std::uint32_t max_dimension,
                                     std::uint32_t max_layers);

// The warning for patches that do not fit, or empty when all do.
std::string shortfall_warning(const thumbnails::AtlasLayout& layout, std::uint32_t n);

// The instance of slot `slot`, point `local` of `set`, numbered from `index_base`.
gpu_types::PatchInstance patch_instance(const orvane_core::reconstruction::PointSet& set, std::uint32_t local,
                                        std::uint32_t slot, std::uint32_t index_base);

}  // namespace vyo_explorer::scene_renderer::upload::patches
