#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::reconstruction::bundle_adjust {

// The factor rescale_patch_frame applies for a mean camera centre, or nothing when it leaves the frame.
std::optional<float> patch_frame_scale(const std::array<double, 3>& mean_centre, std::optional<double> old_distance,
                                       const std::optional<std::array<double, 3>>& new_position);
// The mean camera centre over every image of the table (the origin without images).
std::array<double, 3> mean_camera_centre(const ZuvoReconstruction& r);

// Scales a point's patch half-vectors by new distance / old distance from the mean camera centre, so the
// frame keeps covering the same image area; a bearing (absent distance or position) counts as distance 1.
// An unusable distance or scale leaves the frame as it is.
void rescale_patch_frame(ZuvoReconstruction& r, std::size_t point_index, std::optional<double> old_distance,
                         const std::optional<std::array<double, 3>>& new_position);

}  // namespace orvane_core::reconstruction::bundle_adjust
