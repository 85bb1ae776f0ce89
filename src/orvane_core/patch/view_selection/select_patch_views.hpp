#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "orvane_core/patch/normal_refine/view_stack.hpp"
#include "orvane_core/patch/view_selection/params.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::patch::view_selection {

using normal_refine::Keypoint;
using normal_refine::OrientedPatch;
using normal_refine::ProjectedImage;

// The view set of one patch among `views` (indexed by image index): its distinct track views always, then
// every other view that could see it and whose score against the reference fused from the track views is at
// least min_relative_zncc × the self-agreement. Without a reference, or with a self-agreement below
// min_self_agreement, the track views alone, verbatim. Track keypoints, when given (one per track view),
// anchor the track views' renders. Reports the phases "build reference" and "score views" and counts in
// "view" units; Cancelled when the handle asks to stop. Contract breaks: keypoints not parallel to the track
// views ("track_keypoints must be parallel to track_views"), a track view beyond `views`.
std::expected<ViewSelection, orvane_progress::Cancelled> select_patch_views(
    const OrientedPatch& patch, std::span<const ProjectedImage> views,
    std::span<const std::uint32_t> track_views,
    std::optional<std::span<const std::optional<Keypoint>>> track_keypoints,
    const ViewSelectionParams& params, const orvane_progress::Progress& progress);

}  // namespace orvane_core::patch::view_selection
