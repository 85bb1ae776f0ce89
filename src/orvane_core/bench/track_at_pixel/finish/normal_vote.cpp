/*
 * Sums the distance-weighted normals of up to k neighbours whose depth agrees with the track's,
 * then scales the sum to unit length.
 */
#include "orvane_core/bench/track_at_pixel/finish/normal_vote.hpp"

#include <cmath>

namespace orvane_core::bench::track_at_pixel::finish {

std::optional<neighbourhood::Vec3> vote_normal(std::span<const neighbourhood::NearbyObservation> neighbours,
                                               double d0, std::size_t k) {
  neighbourhood::Vec3 sum{0.0, 0.0, 0.0};
  std::size_t voters = 0;
  for (const auto& n : neighbours) {
    if (voters == k) break;
    if (!n.depth || *n.depth == 0.0) continue;
    // The ratio also rejects a depth of opposite sign, and the negated test drops a NaN. With d0 =
    // 10, depth 11.4 gives 0.14 and votes, while 11.6 gives 0.16 and does not.
    if (!(std::abs(*n.depth / d0 - 1.0) < 0.15)) continue;
    ++voters;
    const double w = 1.0 / (n.distance_px + 1.0);
    for (int c = 0; c < 3; ++c) sum[c] += w * n.normal[c];
  }
  if (voters == 0) return std::nullopt;
  const double length = std::hypot(sum[0], sum[1], sum[2]);
  if (!(length > 1e-9)) return std::nullopt;
  return neighbourhood::Vec3{sum[0] / length, sum[1] / length, sum[2] / length};
}

}  // namespace orvane_core::bench::track_at_pixel::finish
