#pragma once

#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "orvane_core/camera/photograph_cache.hpp"
#include "orvane_core/patch/keypoint_subpixel/fuse_patch_bitmaps.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::patch::display_bitmaps {

// The display bitmap (24 × 24 RGBA) of every stored patch of a reconstruction, fused from its track at the
// stored keypoints through the photographs of the cache. Nothing for a reconstruction without inline
// keypoints or stored patch frames, or without any usable photograph (a photograph whose size differs from
// its camera's counts as missing). Progress runs over "decode photographs" then "fuse", 1:3; Cancelled
// when asked to stop. A photograph whose header already declares another size is not decoded; with
// `wrong_size` given, every such photograph is listed there.
struct WrongSizePhotograph {
  std::filesystem::path path;
  std::uint32_t width = 0, height = 0;                // the photograph's
  std::uint32_t camera_width = 0, camera_height = 0;  // its camera's
};
std::expected<std::optional<keypoint_subpixel::PatchBitmaps>, orvane_progress::Cancelled>
render_display_patch_bitmaps(const reconstruction::ZuvoReconstruction& reconstruction,
                             camera::photograph_cache::PhotographCache& cache,
                             const orvane_progress::Progress& progress,
                             std::vector<WrongSizePhotograph>* wrong_size = nullptr);

}  // namespace orvane_core::patch::display_bitmaps
