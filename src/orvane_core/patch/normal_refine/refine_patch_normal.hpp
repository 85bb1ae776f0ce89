#pragma once

#include <cstdint>
#include <span>

#include "orvane_core/patch/normal_refine/params.hpp"
#include "orvane_core/patch/normal_refine/view_stack.hpp"

namespace orvane_core::patch::normal_refine {

// The patch re-framed about the normal under which it looks most alike in `views` (each view once): a
// coarse-to-fine search (Φ plus the fronto prior) from the patch's own normal and, when it lies more than
// 0.5° away, from the mean viewing direction, over at most max(max_refine_views, min_views) views when the
// cap is set; then the input normal and the search results are compared on one common set of views and
// cells, the input winning ties. Centre, size and w never change. Keypoints, when given, one per view
// (a shorter list is a contract break), anchor every render in that view. Never fails: a patch at
// infinity, fewer than max(min_views, 2) views or no context at the input normal give the unchanged result.
NormalRefineResult refine_patch_normal(const OrientedPatch& patch, std::span<const ProjectedImage> views,
                                       std::uint32_t resolution, const NormalRefineParams& params,
                                       ViewKeypoints keypoints = std::nullopt);

}  // namespace orvane_core::patch::normal_refine
