#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "orvane_core/patch/cloud/patch_cloud.hpp"

// The per-patch track lists of a cloud built from a reconstruction, which the photometric stages take as
// each patch's views: patch i's list follows the observations of point point_indexes[i] in track order.
// A cloud without one point index per patch stops with "cloud must carry a point_index per patch"; a point
// index beyond the points, or an observation beyond the keypoint column, is a contract break.
namespace orvane_core::patch::cloud {

// The image index of every observation, repeats kept.
std::vector<std::vector<std::uint32_t>> track_image_lists(
    const reconstruction::ZuvoReconstruction& reconstruction, const PatchCloud& cloud);

// The stored keypoint of every observation (f32 widened to f64), or none throughout when the reconstruction
// carries no keypoint column.
std::vector<std::vector<std::optional<Vec2d>>> track_keypoint_lists(
    const reconstruction::ZuvoReconstruction& reconstruction, const PatchCloud& cloud);

}  // namespace orvane_core::patch::cloud
