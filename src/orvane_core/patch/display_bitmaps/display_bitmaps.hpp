#pragma once

#include <expected>
#include <optional>

#include "orvane_core/camera/photograph_cache.hpp"
#include "orvane_core/patch/keypoint_subpixel/fuse_patch_bitmaps.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::patch::display_bitmaps {

// The display bitmap (24 × 24 RGBA) of every stored patch of a reconstruction, fused from its track at the
// stored keypoints through the photographs of the cache. Nothing for a reconstruction without inline
// keypoints or stored patch frames, or without any usable photograph (a photograph whose size differs from
// its camera's counts as missing). Progress runs over "decode photographs" then "fuse", 1:3; Cancelled
// when asked to stop.
std::expected<std::optional<keypoint_subpixel::PatchBitmaps>, orvane_progress::Cancelled>
render_display_patch_bitmaps(const reconstruction::ZuvoReconstruction& reconstruction,
                             camera::photograph_cache::PhotographCache& cache,
                             const orvane_progress::Progress& progress);

}  // namespace orvane_core::patch::display_bitmaps
