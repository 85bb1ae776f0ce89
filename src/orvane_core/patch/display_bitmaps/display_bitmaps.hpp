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

// A photograph that cannot serve as its size is not its camera's.
struct WrongSizePhotograph {
  std::filesystem::path path;
  std::uint32_t width = 0, height = 0;                // the photograph's
  std::uint32_t camera_width = 0, camera_height = 0;  // its camera's
};

// How much the renderer holds at once: the decoded photographs of one group read together on the pool
// (always at least one photograph, whatever its size), and what the patches fused in one pass keep of
// their views (at least one patch). A pass reads every photograph its patches see. When all the
// photographs the patches see fit the first budget, they are read as one group and kept until every
// patch is fused, which keeps nothing of the views.
struct RenderLimits {
  std::uint64_t photographs_bytes = std::uint64_t{256} << 20;
  std::uint64_t shares_bytes = std::uint64_t{256} << 20;
};

// What a rendering came across: the photographs whose size is not their camera's (those whose header
// tells it first, never decoded, then those whose pixels show it), the most decoded photographs alive at
// once while it read (held by it or by the cache), and the passes it made over the photographs.
struct RenderNotes {
  std::vector<WrongSizePhotograph> wrong_size;
  std::size_t most_photographs_alive = 0;
  std::size_t passes = 0;
};

// The display bitmap (24 × 24 RGBA) of every stored patch of a reconstruction, fused from its track at the
// stored keypoints through the photographs of the cache. When they do not fit the photograph budget
// together, a group of photographs is read, every patch that sees one takes what it needs of it, and the
// group is let go before the next is read, so memory follows one group of photographs rather than all
// of them. The bytes are those of fuse_patch_cloud_bitmaps over
// every photograph at once. Nothing for a reconstruction without inline keypoints or stored patch frames,
// or without any usable photograph (a photograph whose size differs from its camera's counts as
// missing; one whose header already declares another size is not decoded). Progress runs over "decode
// photographs" then "fuse", 1:3; Cancelled when asked to stop.
std::expected<std::optional<keypoint_subpixel::PatchBitmaps>, orvane_progress::Cancelled>
render_display_patch_bitmaps(const reconstruction::ZuvoReconstruction& reconstruction,
                             camera::photograph_cache::PhotographCache& cache,
                             const orvane_progress::Progress& progress, RenderNotes* notes = nullptr,
                             const RenderLimits& limits = {});

}  // namespace orvane_core::patch::display_bitmaps
