#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane_core::features::cluster_match::covisibility {

// The first member image not below `num_images`, in member order.
inline std::optional<std::uint32_t> first_image_out_of_range(std::span<const std::uint32_t> member_images,
                                                             std::size_t num_images) {
  for (const std::uint32_t image : member_images)
    if (image >= num_images) return image;
  return std::nullopt;
}

// The accepted members of cluster c in member order (every member without a mask) and their distinct
// images, ascending, into buffers that the caller reuses from cluster to cluster.
inline void accepted_members(std::span<const std::uint32_t> starts,
                             std::span<const std::uint32_t> member_images,
                             std::optional<std::span<const std::uint8_t>> member_accepted, std::size_t c,
                             std::vector<std::size_t>& members, std::vector<std::uint32_t>& images) {
  members.clear();
  for (std::size_t k = starts[c]; k < starts[c + 1]; ++k)
    if (!member_accepted || (*member_accepted)[k] != 0) members.push_back(k);
  images.clear();
  for (const std::size_t k : members) images.push_back(member_images[k]);
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
}

}  // namespace orvane_core::features::cluster_match::covisibility
