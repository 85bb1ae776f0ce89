#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvane_core::features::cluster_match::covisibility {

// Offsets that are non-empty, start at 0, never decrease and end at `member_count`.
inline bool valid_cluster_starts(std::span<const std::uint32_t> starts, std::size_t member_count) {
  if (starts.empty() || starts.front() != 0 || starts.back() != member_count) return false;
  for (std::size_t c = 1; c < starts.size(); ++c)
    if (starts[c] < starts[c - 1]) return false;
  return true;
}

// The first member image not below `num_images`, in member order.
inline std::optional<std::uint32_t> first_image_out_of_range(std::span<const std::uint32_t> member_images,
                                                             std::size_t num_images) {
  for (const std::uint32_t image : member_images)
    if (image >= num_images) return image;
  return std::nullopt;
}

}  // namespace orvane_core::features::cluster_match::covisibility
