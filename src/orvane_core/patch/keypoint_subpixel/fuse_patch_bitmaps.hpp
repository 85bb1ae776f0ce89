#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/patch/keypoint_subpixel/params.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_progress/progress.hpp"

// RGBA patch bitmaps fused from a patch's views at given keypoints, moving nothing: the refiner's own fuse
// at those keypoints, with no Gauss–Newton step (fuse_at_seeds).
namespace orvane_core::patch::keypoint_subpixel {

// The R·R·4 bytes of one patch at one keypoint per view index, or none when fewer than two views render.
// Keypoint and view lists of different lengths are a contract break.
std::optional<std::vector<std::uint8_t>> fuse_patch_bitmap(const cloud::OrientedPatch& patch,
                                                           std::span<const ProjectedImage> views,
                                                           std::span<const std::uint32_t> view_indices,
                                                           std::span<const Pixel> keypoints,
                                                           const KeypointRefineOptions& options);

// The (P, R, R, 4) bitmap column of a reconstruction's P points, flat; row p is point p's bitmap, zeros
// for a point without a patch or without two rendered views.
struct PatchBitmaps {
  std::size_t points = 0;
  std::uint32_t resolution = 0;
  std::vector<std::uint8_t> bytes;

  bool operator==(const PatchBitmaps&) const = default;
};

// The bitmap of every patch of the cloud from its point's track at the reconstruction's inline keypoints,
// through the views that have a photograph (one optional view per reconstruction image). The external
// counter (when given) advances once per patch; the progress handle counts "patches" every
// max(⌊N/100⌋, 1) patches and at the last. Cancelled drops everything. A reconstruction without inline
// keypoints is a contract break.
std::expected<PatchBitmaps, orvane_progress::Cancelled> fuse_patch_cloud_bitmaps(
    const cloud::PatchCloud& cloud, const reconstruction::ZuvoReconstruction& reconstruction,
    std::span<const std::optional<ProjectedImage>> views, const KeypointRefineOptions& options,
    std::atomic<std::uint64_t>* counter, const orvane_progress::Progress& progress);

}  // namespace orvane_core::patch::keypoint_subpixel
