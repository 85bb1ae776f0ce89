/*
 * Turns the pixel into coordinates relative to the cluster's anchor member, then maps those
 * through the shape and position of each usable member to get a pixel in that member's image. The
 * anchor must pass its checks first, since its shape is inverted. While walking the members, the
 * best-scoring sighting per image is kept.
 */
#include "orvane_core/bench/track_at_pixel/members/cluster_sightings.hpp"

#include <algorithm>
#include <cmath>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::track_at_pixel::members {

ClusterSightings cluster_sightings(const neighbourhood::MatchesClusters& clusters,
                                   std::span<const neighbourhood::ViewCamera> views, std::uint32_t image,
                                   const neighbourhood::Vec2& pixel, const neighbourhood::NearbyCluster& cluster,
                                   const ClustersOptions& options) {
  const auto members = clusters.members();
  // Checked before any indexing, because the cluster's indices must belong to this very member
  // list.
  ORVANE_CHECK(cluster.member < members.size() && cluster.members_end <= members.size() &&
                   cluster.members_begin <= cluster.members_end,
               "index out of range: the cluster's members lie past the member list");
  ClusterSightings out;
  const auto& anchor = members[cluster.member];
  const auto& a = anchor.shape;
  const double det = a[0][0] * a[1][1] - a[1][0] * a[0][1];
  // Written so that a NaN determinant counts as singular.
  if (!(std::abs(det) > 1e-12)) return out;
  // Set before the distance check, so a pixel that is too far away still returns the scale.
  out.scale = std::sqrt(std::abs(det));
  const double dx = pixel[0] - anchor.position[0];
  const double dy = pixel[1] - anchor.position[1];
  if (std::hypot(dx, dy) > out.scale * options.max_offset_in_scales) return out;
  // The pixel in the anchor's frame: A⁻¹·d.
  const double fa = (a[1][1] * dx - a[0][1] * dy) / det;
  const double fb = (-a[1][0] * dx + a[0][0] * dy) / det;

  // Runs parallel to out.sightings: entry k is the score of sighting k, so both must grow
  // together.
  std::vector<double> scores;
  for (std::uint32_t m = cluster.members_begin; m < cluster.members_end; ++m) {
    const auto& member = members[m];
    // The test for a missing image must come first, as the next one dereferences it. The anchor
    // drops out here too when it lies in the queried image.
    if (!member.image || *member.image == image || member.status > 1) continue;
    ORVANE_CHECK(*member.image < views.size(), "index out of range: a cluster member's image has no view camera");
    const auto& b = member.shape;
    const neighbourhood::Vec2 p{member.position[0] + b[0][0] * fa + b[0][1] * fb,
                                member.position[1] + b[1][0] * fa + b[1][1] * fb};
    const auto& view = views[*member.image];
    // The upper bounds are exclusive: at width 640, x = 2 passes and x = 638 does not. A NaN
    // coordinate fails as well.
    if (!(p[0] >= 2.0 && p[0] < view.width - 2.0 && p[1] >= 2.0 && p[1] < view.height - 2.0)) continue;
    const double score = std::isfinite(member.zncc) ? member.zncc : 1.0;
    const auto held = std::find_if(out.sightings.begin(), out.sightings.end(),
                                   [&](const nearby::Sighting& s) { return s.image == *member.image; });
    if (held == out.sightings.end()) {
      out.sightings.push_back({*member.image, p});
      // The strict comparison lets an equal score leave the earlier sighting in place.
      scores.push_back(score);
    } else if (const auto k = static_cast<std::size_t>(held - out.sightings.begin()); score > scores[k]) {
      held->pixel = p;
      scores[k] = score;
    }
  }
  return out;
}

}  // namespace orvane_core::bench::track_at_pixel::members
