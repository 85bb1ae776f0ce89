#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/patch/normal_refine/support.hpp"

namespace orvane_core::patch::normal_refine {

using orvane_core_base::geometry::Vec3;

// The context of one normal hypothesis of one patch: the views that see enough of it and the cells of
// positive window weight that every one of them sees.
struct LevelContext {
  std::vector<std::size_t> views;  // positions in the caller's view list, ascending
  std::vector<std::size_t> cells;  // flat grid indexes, ascending
  std::vector<double> weights;     // the window weights of those cells
};

// The patch re-framed about `normal` (v_axis as up hint, w kept) keeps a view when it faces the view (a
// patch at infinity faces every view) and the view sees at least min_valid_fraction of the positive window
// weight. None when no weight is positive, fewer than max(min_views, 2) views are kept, or fewer than 8
// cells are seen by all of them. `weights` holds the R·R window weights; `keypoints`, when given, one
// optional keypoint per view (a shorter list is a contract break).
std::optional<LevelContext> build_level_context(
    const OrientedPatch& patch, const Vec3& normal, std::span<const ProjectedImage> views,
    std::uint32_t resolution, std::span<const double> weights, const NormalRefineParams& params,
    std::optional<std::span<const std::optional<Keypoint>>> keypoints);

}  // namespace orvane_core::patch::normal_refine
