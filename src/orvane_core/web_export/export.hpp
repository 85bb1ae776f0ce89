#pragma once

// The web export: scene.json and the JPEG atlas pages of a browser viewer, built in memory and then
// written into a directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core/web_export/export_types.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::web_export {

// Renders the per-point display bitmaps, (points, R, R, 4) RGBA, from the photographs; nothing when
// they cannot be rendered.
using PatchBitmapRenderer = std::function<std::expected<std::optional<reconstruction::NdArray<std::uint8_t>>,
                                                        orvane_progress::Cancelled>(
    const reconstruction::ZuvoReconstruction&, const orvane_progress::Progress&)>;

// The renderer the export uses when the reconstruction carries no bitmaps: the display bitmaps from the
// workspace's photographs, through a photograph cache that keeps nothing.
PatchBitmapRenderer default_patch_bitmap_renderer();

// The point indexes written: all in order, or the `max_points` with the most observations (ties by
// lower index), in ascending order.
std::vector<std::uint32_t> kept_points(const reconstruction::ZuvoReconstruction& r,
                                       std::optional<std::size_t> max_points);

// The warning for atlases that take more than 256 MiB once decoded to RGBA.
std::optional<std::string> atlas_memory_warning(std::uint64_t decoded_atlas_bytes);

// Every file in memory, scene.json first. Reads photographs and .sift files only for patch bitmaps
// (through `renderer`, an empty one renders nothing) and thumbnails.
std::expected<WebExport, WebExportError> build_web_export(const reconstruction::ZuvoReconstruction& r,
                                                          const WebExportOptions& options,
                                                          const orvane_progress::Progress& progress,
                                                          const PatchBitmapRenderer& renderer);
std::expected<WebExport, WebExportError> build_web_export(const reconstruction::ZuvoReconstruction& r,
                                                          const WebExportOptions& options,
                                                          const orvane_progress::Progress& progress);

// Writes every file to a temporary beside its target, then renames them into place, pages first and
// scene.json last, and removes the atlas pages of an earlier export beyond the new page counts. A
// failure before the renames removes the temporaries and leaves the directory as it was.
std::expected<void, WebExportError> write_export_files(const std::filesystem::path& out_dir,
                                                       std::span<const WebExportFile> files);

std::expected<WebExportReport, WebExportError> write_web_export(const reconstruction::ZuvoReconstruction& r,
                                                                const std::filesystem::path& out_dir,
                                                                const WebExportOptions& options,
                                                                const orvane_progress::Progress& progress);

}  // namespace orvane_core::web_export
