#pragma once

// Viewpoint groups: the posed images split into sets that see much of the same scene, judged only from
// how many feature clusters two images share (never from the candidate's geometry), by greedy modularity.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "orvane_core/features/cluster_match/covisibility/covisibility_error.hpp"

namespace orvane_core::analysis::cluster_census {

struct ViewpointGroups {
  std::vector<std::uint32_t> posed_images;  // ascending
  std::vector<std::int32_t> group_of;       // per image id, -1 when unposed
  std::size_t n_groups = 0;                 // 0 with no posed image, else at least 1
};

// From the observations (cluster id and image id each; ids non-decreasing and below `n_clusters`, a
// contract) and the posed flag of every image id (n_img entries). Only members in posed images count,
// each cluster at most once per image pair. Up to two posed images, or posed images sharing no cluster,
// form one group. Refuses what the covisibility table refuses (more than 4096 image ids).
std::expected<ViewpointGroups, features::cluster_match::covisibility::CovisibilityError> viewpoint_groups(
    std::span<const std::uint32_t> cluster_indexes, std::span<const std::uint32_t> image_indexes,
    std::size_t n_clusters, const std::vector<bool>& posed);

}  // namespace orvane_core::analysis::cluster_census
