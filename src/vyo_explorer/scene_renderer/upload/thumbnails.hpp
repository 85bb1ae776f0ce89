#pragma once

// The thumbnail atlas: 128 × 128 cells over the pages of a 2-D array texture.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "vyo_explorer/document/display_thumbnails.hpp"

namespace vyo_explorer::scene_renderer::upload::thumbnails {

inline constexpr const char* LOG_TARGET = "vyo_explorer::scene_renderer::upload::thumbnails";
inline constexpr std::uint32_t CELL = 128;
inline constexpr std::size_t CELL_BYTES = std::size_t{CELL} * CELL * 3;

struct AtlasLayout {
  std::uint32_t cols = 0, rows = 0, per_page = 0, pages = 0, placed = 0;
};

// The grid `n` cells take with `side` cells along each side of a page, at most `max_cols` columns and
// `max_layers` pages; placed < n when they do not all fit.
AtlasLayout grid_layout(std::uint32_t n, std::uint32_t side, std::uint32_t max_layers, std::uint32_t max_cols);

// The grid `n` thumbnails take on a device with texture side `max_dimension` and `max_layers` layers;
// placed < n when they do not all fit. Nothing fits below one cell a side.
AtlasLayout atlas_layout(std::uint32_t n, std::uint32_t max_dimension, std::uint32_t max_layers);

// The warning for thumbnails that do not fit, or empty when all do.
std::string shortfall_warning(const AtlasLayout& layout, std::uint32_t n);

// The RGB bytes of image `index`'s cell: its row through row_for, else `fallback`.
std::span<const std::uint8_t> cell(const display_thumbnails::DisplayThumbnails* display,
                                   const orvane_core::reconstruction::ZuvoReconstruction& recon, std::size_t index,
                                   std::span<const std::uint8_t> fallback);

}  // namespace vyo_explorer::scene_renderer::upload::thumbnails
