#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/patch/view_selection/select_patch_views.hpp"

namespace orvane_core::patch::view_selection {

// Per patch, one optional keypoint per entry of its track-view list.
using TrackKeypointLists = std::span<const std::vector<std::optional<Keypoint>>>;

// select_patch_views for every patch of the cloud with its track-view list, one task per patch on the
// process-wide pool, results in cloud order (the same bytes whatever the thread count). `progress`, when
// given, gains 1 per finished patch; `cancel`, when given and set, skips the patches not yet started: the results are then
// incomplete, for a caller that set it to discard. With profiling on it resets the selection's and the resampling's figures
// first and prints the report at the end. Contract breaks, checked before any work: track_views not parallel
// to the cloud ("track_views must be parallel to the cloud"), keypoint lists not parallel to the track views
// ("track_keypoints must be parallel to track_views"), a track view beyond `views`.
std::vector<ViewSelection> select_patch_cloud_views(const cloud::PatchCloud& cloud,
                                                    std::span<const ProjectedImage> views,
                                                    std::span<const std::vector<std::uint32_t>> track_views,
                                                    std::optional<TrackKeypointLists> track_keypoints,
                                                    const ViewSelectionParams& params,
                                                    std::atomic<std::uint64_t>* progress = nullptr,
                                                    const std::atomic<bool>* cancel = nullptr);

// Per patch of a cloud built from the reconstruction, the stored keypoint of every observation of its point
// in track order (none throughout without a keypoint column). Stops with "cloud must carry a point_index per
// patch" when the cloud has not one point index per patch.
std::vector<std::vector<std::optional<Keypoint>>> track_keypoints_from_reconstruction(
    const reconstruction::ZuvoReconstruction& reconstruction, const cloud::PatchCloud& cloud);

}  // namespace orvane_core::patch::view_selection
