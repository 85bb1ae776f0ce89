#pragma once

// The clusters source: the cluster-patches clusters with a member near a pixel, each turned into a track
// by meeting its admitted members' rays.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/bench/nearby/candidate.hpp"

namespace orvane_core::bench::track_at_pixel::neighbourhood {
class MatchesClusters;
}

namespace orvane_core::bench::nearby {

// Which members may take part: kept admits reference and kept; any admits everything but
// duplicate_image and rejected_unlocalizable.
enum class ClusterMembers : std::uint8_t { Kept = 0, Any = 1 };

// "kept" or "any"; any other word is refused with "unknown cluster members {} (expected kept|any)".
std::expected<ClusterMembers, std::string> parse_cluster_members(std::string_view word);
std::string_view name_of(ClusterMembers members);
// Whether a member of this status code takes part.
bool admitted(ClusterMembers members, std::uint8_t status);

struct ClusterTracksOptions {
  double radius_px = 48.0;       // around the pixel, in pixels of the queried image
  std::size_t max_clusters = 16;  // at most this many of the nearest clusters are examined
  double max_reproj_px = 2.0;    // the residual bar of the ray meeting
  ClusterMembers members = ClusterMembers::Any;
};

// The clusters with a member within radius_px of the pixel in `image`, nearest first, the first
// max_clusters examined: one admitted member per image (zncc, plus 2 for reference or kept, the first
// met winning ties), their rays met dropping the worst but never the queried member. clusters: one
// image per posed image ("clusters" otherwise).
std::expected<std::vector<NearbyCandidate>, NearbySourceError> nearby_cluster_tracks(
    std::span<const ProjectedImage> images, const track_at_pixel::neighbourhood::MatchesClusters& clusters,
    std::uint32_t image, const Vec2& pixel, const ClusterTracksOptions& options);

}  // namespace orvane_core::bench::nearby
