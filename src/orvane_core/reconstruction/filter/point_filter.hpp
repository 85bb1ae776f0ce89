#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane_core::reconstruction {

struct FilteredTracks {
  std::vector<std::uint32_t> image_indexes;
  std::vector<std::uint32_t> feature_indexes;
  std::vector<std::uint32_t> point_indexes;  // renumbered densely over the kept points
};

// The observations of the kept points; an observation whose point lies outside the mask is dropped.
FilteredTracks filter_tracks_by_point_mask(const std::vector<bool>& points_to_keep_mask,
                                           std::span<const std::uint32_t> track_image_indexes,
                                           std::span<const std::uint32_t> track_feature_indexes,
                                           std::span<const std::uint32_t> track_point_indexes);

}  // namespace orvane_core::reconstruction
