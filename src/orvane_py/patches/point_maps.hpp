#pragma once

// The point-keyed inputs of the patch kernels: the point filter and the per-point view-list maps, turned
// into one entry per patch of the cloud, in cloud order.

#include "orvane_py/helpers/pybind.hpp"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_py/helpers/args.hpp"

namespace orvane_py::patches {

namespace py = pybind11;

using KeypointLists = std::vector<std::vector<std::optional<orvane_core::patch::cloud::Vec2d>>>;

// `point_indexes`: None or absent gives no filter; a str is refused with "Can't extract `str` to `Vec`".
std::optional<std::unordered_set<std::uint32_t>> point_filter_arg(const helpers::BoundArgs& a, std::size_t i);

// A dict of point index → sequence of image indexes, in the dict's order.
struct PointViewMap {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> entries;
  std::unordered_map<std::uint32_t, std::size_t> by_point;  // the last entry of a point wins
};
// None or absent gives no map; anything but a dict is refused naming the argument.
std::optional<PointViewMap> point_view_map_arg(const helpers::BoundArgs& a, std::size_t i);

// ValueError "<name> contains image index {} out of range for this scene's {} views" for the first index
// at or above `views`, whether or not its key names a patch.
void check_map_range(const PointViewMap& map, std::size_t views, const char* name);

// Replaces the list of every patch whose point is a key of `map`; a keypoint list, when there is one, is
// rebuilt parallel to the new list from the first old entry of each image (none where that has none).
void override_lists(const orvane_core::patch::cloud::PatchCloud& cloud, const PointViewMap& map,
                    std::vector<std::vector<std::uint32_t>>& lists, std::optional<KeypointLists>& keypoints);

// Empties the lists (and keypoint lists) of every patch whose point is not in the filter. Filter indexes
// that name no patch are ignored: the core still visits every patch, emptied ones included.
void apply_point_filter(const orvane_core::patch::cloud::PatchCloud& cloud,
                        const std::unordered_set<std::uint32_t>& filter,
                        std::vector<std::vector<std::uint32_t>>& lists,
                        std::optional<KeypointLists>& keypoints);

}  // namespace orvane_py::patches
