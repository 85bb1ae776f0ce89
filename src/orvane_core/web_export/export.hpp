#pragma once

// The web export: scene.json and the JPEG atlas pages of a browser viewer, built in memory and then
// written into a directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/camera/photograph_cache.hpp"
#include "orvane_core/patch/display_bitmaps/display_bitmaps.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core/web_export/export_types.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::web_export {

// Renders the per-point display bitmaps, (points, R, R, 4) RGBA, from the photographs; nothing when
// they cannot be rendered.
using PatchBitmapRenderer = std::function<std::expected<std::optional<reconstruction::NdArray<std::uint8_t>>,
                                                        orvane_progress::Cancelled>(
    const reconstruction::ZuvoReconstruction&, const orvane_progress::Progress&)>;

// The photographs one export could not decode, each with its error's sentence, gathered from the
// decoders of the bitmap renderer and the thumbnails on the pool's threads. A photograph that does not
// exist is not listed: the export only looks for it.
class SkippedPhotographs {
 public:
  // `inner` (ImageU8::read_rgb when empty), noting each failure of a file that exists.
  camera::photograph_cache::Decoder decoder(camera::photograph_cache::Decoder inner = {});
  // One warning per skipped photograph, in path order: "skipped a photograph: <the error>".
  std::vector<std::string> warnings() const;
  // The photographs the bitmap renderer left undecoded as their size is not their camera's.
  void note_wrong_size(std::vector<patch::display_bitmaps::WrongSizePhotograph> photographs);
  std::vector<patch::display_bitmaps::WrongSizePhotograph> wrong_size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> failures_;
  std::vector<patch::display_bitmaps::WrongSizePhotograph> wrong_size_;
};

// The renderer the export uses when the reconstruction carries no bitmaps: the display bitmaps from the
// workspace's photographs, through a photograph cache that keeps nothing and `decoder` (ImageU8::read_rgb
// when empty), within `limits`; failed decodes go to `skipped` when given.
PatchBitmapRenderer default_patch_bitmap_renderer(SkippedPhotographs* skipped = nullptr,
                                                  camera::photograph_cache::Decoder decoder = {},
                                                  patch::display_bitmaps::RenderLimits limits = {});

// The point indexes written: all in order, or the `max_points` with the most observations (ties by
// lower index), in ascending order.
std::vector<std::uint32_t> kept_points(const reconstruction::ZuvoReconstruction& r,
                                       std::optional<std::size_t> max_points);

// The warning for atlases that take more than 256 MiB once decoded to RGBA.
std::optional<std::string> atlas_memory_warning(std::uint64_t decoded_atlas_bytes);

// Every file in memory, scene.json first. Reads photographs and .sift files only for patch bitmaps
// (through `renderer`, an empty one renders nothing) and thumbnails. A requested atlas that cannot be
// made, and each photograph that could not be decoded (noted in `skipped`), is a warning of the report.
std::expected<WebExport, WebExportError> build_web_export(const reconstruction::ZuvoReconstruction& r,
                                                          const WebExportOptions& options,
                                                          const orvane_progress::Progress& progress,
                                                          const PatchBitmapRenderer& renderer,
                                                          SkippedPhotographs* skipped = nullptr);
std::expected<WebExport, WebExportError> build_web_export(const reconstruction::ZuvoReconstruction& r,
                                                          const WebExportOptions& options,
                                                          const orvane_progress::Progress& progress);

// build_web_export, then the files published into `out_dir` (publish.hpp): a kill leaves the old
// export or the new one whole, and a failed write leaves the folder as it was.
std::expected<WebExportReport, WebExportError> write_web_export(const reconstruction::ZuvoReconstruction& r,
                                                                const std::filesystem::path& out_dir,
                                                                const WebExportOptions& options,
                                                                const orvane_progress::Progress& progress);

}  // namespace orvane_core::web_export
