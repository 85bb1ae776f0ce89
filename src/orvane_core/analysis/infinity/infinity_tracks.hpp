#pragma once

// Tracks of keypoints from different images that look in nearly the same world direction and whose
// SIFT descriptors match each other mutually: the track search behind discovering points at infinity.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core::analysis::infinity {

using orvane_core_base::geometry::Vec3;
using Descriptor = std::array<std::uint8_t, 128>;

struct DiscoveryParams {
  double eps_deg = 0.0;        // neighbours: directions at most this many degrees apart
  double desc_thresh = 200.0;  // a match's descriptor distance is strictly below this
  double ratio = 0.8;          // Lowe ratio against the second best in the same image
  std::size_t min_views = 2;   // fewest images of a kept track
};

struct InfinityTrack {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> observations;  // (image, feature), one per image, sorted
  auto operator<=>(const InfinityTrack&) const = default;
};

// Candidates are rows of four parallel columns. Per query, the direction neighbours within the chord of
// eps_deg in other images are matched by integer descriptor distance (best per image, strictly below
// desc_thresh², passing the ratio test); mutual matches are joined into components, each image keeps its
// member closest to its mutual neighbours (the earlier on a tie), and components of at least min_views
// images come back sorted. Columns of unequal length are contract breaks. Queries are matched on the
// process-wide pool in fixed blocks; the result does not depend on the thread count.
std::vector<InfinityTrack> find_infinity_tracks(std::span<const Vec3> dirs, std::span<const Descriptor> descriptors,
                                                std::span<const std::uint32_t> image_index,
                                                std::span<const std::uint32_t> feature_index,
                                                const DiscoveryParams& params);

}  // namespace orvane_core::analysis::infinity
