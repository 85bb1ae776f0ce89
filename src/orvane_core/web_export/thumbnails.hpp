#pragma once

// One 128 × 128 RGB thumbnail row per image for the export's thumbnail atlas.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "orvane_core/camera/photograph_cache.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core/web_export/export_types.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::web_export {

using ThumbnailRows = std::vector<std::vector<std::uint8_t>>;

// Under the phase "thumbnails": the stored thumbnails when there is one per image, else each image's
// display thumbnail (in parallel). Nothing when every row would be a placeholder; the counts say where
// the rows came from. Photographs are read by `decoder` (ImageU8::read_rgb when empty).
std::expected<std::optional<ThumbnailRows>, orvane_progress::Cancelled> thumbnail_rows(
    const reconstruction::ZuvoReconstruction& r, const orvane_progress::Progress& progress, ThumbnailCounts& counts,
    const camera::photograph_cache::Decoder& decoder = {});

}  // namespace orvane_core::web_export
