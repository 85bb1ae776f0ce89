#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/patch/cloud/oriented_patch.hpp"
#include "orvane_core/patch/keypoint_subpixel/params.hpp"

namespace orvane_core::patch::keypoint_subpixel {

// Refines one view's keypoint (from `seed`) against the frozen consensus of reference views at their trusted
// keypoints, by the refiner's per-view solve. None when fewer than two references render, the channel
// counts differ, the centre or the seed's ray misses, the view does not render, or the result leaves the
// view. Reference and keypoint lists of different lengths are a contract break.
std::optional<Pixel> refine_view_against_references(const cloud::OrientedPatch& patch,
                                                    std::span<const ProjectedImage> views,
                                                    std::span<const std::uint32_t> references,
                                                    std::span<const Pixel> reference_keypoints,
                                                    std::uint32_t view, const Pixel& seed,
                                                    const KeypointRefineOptions& options);

}  // namespace orvane_core::patch::keypoint_subpixel
