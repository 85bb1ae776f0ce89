/*
 * Turns point-keyed Python arguments into C++ containers and applies them to lists that run
 * parallel to the patches of a cloud. The two parsers build a filter set or an ordered map with an
 * index by point, and the two appliers look up each patch's point and edit the lists in place.
 */
#include "orvane_py/patches/point_maps.hpp"

#include <fmt/format.h>

#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;

// Duplicates collapse in the set. An empty sequence gives an engaged but empty filter, which
// differs from no filter: apply_point_filter then clears the list of each patch it visits.
std::optional<std::unordered_set<std::uint32_t>> point_filter_arg(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return std::nullopt;
  const std::vector<std::uint32_t> v = h::convert_arg(a, i, h::to_u32_list);
  return std::unordered_set<std::uint32_t>(v.begin(), v.end());
}

std::optional<PointViewMap> point_view_map_arg(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return std::nullopt;
  return h::convert_arg(a, i, [](py::handle obj) {
    if (!py::isinstance<py::dict>(obj))
      h::raise_type_error(fmt::format("'{}' object is not an instance of 'dict'", h::type_name(obj)));
    PointViewMap map;
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(obj)) {
      const std::uint32_t point = h::to_u32(key);
      // The size is taken before the append, so it is the index of the entry added on the next
      // line: 0 for the first key, 1 for the second.
      map.by_point[point] = map.entries.size();
      map.entries.emplace_back(point, h::to_u32_list(value));
    }
    return map;
  });
}

void check_map_range(const PointViewMap& map, std::size_t views, const char* name) {
  for (const auto& [point, list] : map.entries)
    for (std::uint32_t image : list)
      if (image >= views)
        h::raise_value_error(fmt::format("{} contains image index {} out of range for this scene's {} views",
                                         name, image, views));
}

void override_lists(const orvane_core::patch::cloud::PatchCloud& cloud, const PointViewMap& map,
                    std::vector<std::vector<std::uint32_t>>& lists, std::optional<KeypointLists>& keypoints) {
  // The loop stops at the shorter of cloud and lists. Keypoints, when present, must have an entry
  // for each index visited.
  for (std::size_t p = 0; p < cloud.patches.size() && p < lists.size(); ++p) {
    const auto found = map.by_point.find(cloud.point_indexes[p]);
    if (found == map.by_point.end()) continue;
    const std::vector<std::uint32_t>& replacement = map.entries[found->second].second;
    if (keypoints) {
      // With old images [4, 7, 9] and replacement [9, 5], the new keypoints are the old one of 9,
      // then none for 5.
      std::vector<std::optional<orvane_core::patch::cloud::Vec2d>> rebuilt;
      rebuilt.reserve(replacement.size());
      for (std::uint32_t image : replacement) {
        std::optional<orvane_core::patch::cloud::Vec2d> k;
        for (std::size_t j = 0; j < lists[p].size(); ++j)
          if (lists[p][j] == image) {
            // The keypoint list may be shorter than the view list; a match past its end leaves k
            // empty.
            if (j < (*keypoints)[p].size()) k = (*keypoints)[p][j];
            break;
          }
        rebuilt.push_back(k);
      }
      (*keypoints)[p] = std::move(rebuilt);
    }
    // Assigned last, because the rebuild above still searches the old list.
    lists[p] = replacement;
  }
}

void apply_point_filter(const orvane_core::patch::cloud::PatchCloud& cloud,
                        const std::unordered_set<std::uint32_t>& filter,
                        std::vector<std::vector<std::uint32_t>>& lists,
                        std::optional<KeypointLists>& keypoints) {
  for (std::size_t p = 0; p < cloud.patches.size() && p < lists.size(); ++p) {
    if (filter.contains(cloud.point_indexes[p])) continue;
    // Cleared and not erased, so that index p keeps pairing with patch p.
    lists[p].clear();
    if (keypoints) (*keypoints)[p].clear();
  }
}

}  // namespace orvane_py::patches
