#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/patch/normal_refine/params.hpp"
#include "orvane_core/patch/normal_refine/support.hpp"

namespace orvane_core::patch::normal_refine {

// Per patch, one optional keypoint per entry of its view list.
using PatchViewKeypoints = std::span<const std::vector<std::optional<Keypoint>>>;

// Refines every patch of the cloud with refine_patch_normal over views[j] for the image indexes j of its
// list in `patch_views`, one task per patch on the process-wide pool; writes the refined patches back and
// returns the results in patch order (the same bytes whatever the thread count). `progress`, when given,
// gains 1 per finished patch; `cancel`, when given and set, skips the patches not yet started: the results are then
// incomplete, for a caller that set it to discard, and the cloud is left as it was. With profiling on it resets the refinement's and the resampling's figures
// first and prints the report at the end. Contract breaks, checked before any work: patch_views or the
// keypoint lists not parallel to the cloud ("patch_views must be parallel to the cloud",
// "patch_view_keypoints must be parallel to the cloud"), a keypoint list shorter than its view list, an
// image index beyond `views`.
std::vector<NormalRefineResult> refine_patch_cloud_normals(
    cloud::PatchCloud& cloud, std::span<const ProjectedImage> views,
    std::span<const std::vector<std::uint32_t>> patch_views, std::uint32_t resolution,
    const NormalRefineParams& params, std::optional<PatchViewKeypoints> patch_view_keypoints = std::nullopt,
    std::atomic<std::uint64_t>* progress = nullptr, const std::atomic<bool>* cancel = nullptr);

// Per patch of a cloud built from the reconstruction, the image of every observation of its point, in
// track order, repeats kept. Stops with "cloud must carry a point_index per patch" when the cloud has not one
// point index per patch.
std::vector<std::vector<std::uint32_t>> view_indices_from_reconstruction(
    const reconstruction::ZuvoReconstruction& reconstruction, const cloud::PatchCloud& cloud);

}  // namespace orvane_core::patch::normal_refine
