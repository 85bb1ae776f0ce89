/*
 * Looks up clusters near the pixel, carries the pixel through each of the first few, fits a track
 * to the resulting sightings and hands the best one to the finishing steps. Each phase adds its
 * record to stages before its outcome is judged, so a refusal still leaves a trace of what was
 * found and tried. A cluster that yields nothing does not stop the loop; the member refuses only
 * when no candidate produced a track.
 */
#include "orvane_core/bench/track_at_pixel/members/clusters.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "orvane_core/bench/track_at_pixel/finish/finish.hpp"
#include "orvane_core/bench/track_at_pixel/members/cluster_sightings.hpp"
#include "orvane_core/bench/track_at_pixel/members/fit_sightings.hpp"
#include "orvane_core/bench/track_at_pixel/members/helpers.hpp"
#include "orvane_core_base/numeric/readable.hpp"

namespace orvane_core::bench::track_at_pixel::members {

namespace {

Refusal clusters_refusal(std::string reason) { return Refusal{std::move(reason), RefusalStage::Clusters}; }

}  // namespace

std::expected<EditableTrack, Refusal> clusters_member(const Ctx& ctx, std::uint32_t image,
                                                      const neighbourhood::Vec2& pixel,
                                                      const TrackAtPixelOptions& options,
                                                      std::vector<StageRecord>& stages) {
  const ClustersOptions& o = options.clusters;
  if (ctx.sources.clusters == nullptr)
    return std::unexpected(clusters_refusal("no cluster-patches .matches clusters were given to read"));
  const MatchesClusters& clusters = *ctx.sources.clusters;
  const auto near = clusters.near(image, pixel, o.search_radius_px);
  // Recorded before the empty check, so a count of zero is reported too.
  stages.push_back(stage::ClustersNear{near.size()});
  if (near.empty())
    return std::unexpected(
        clusters_refusal(fmt::format("no cluster has a member within {:.0} px of the pixel",
                                     orvane_core_base::readable::Readable{o.search_radius_px})));
  Best best;
  std::vector<CandidateRecord> candidates;
  // Clusters are tried in the order the lookup returns them, and those past max_clusters get no
  // candidate record.
  const std::size_t tried = std::min(near.size(), o.max_clusters);
  for (std::size_t k = 0; k < tried; ++k) {
    const neighbourhood::NearbyCluster& cluster = near[k];
    CandidateRecord record{ClusterCandidate{cluster.cluster, cluster.distance_px}, 0, std::nullopt,
                           std::nullopt};
    const ClusterSightings found = cluster_sightings(clusters, ctx.views, image, pixel, cluster, o);
    // Also reached when the anchor's shape is singular, the pixel is too many scales away or the
    // carried pixels miss the border margin; the record has one message for them all.
    if (found.sightings.empty()) {
      record.error = "no kept member in another image to carry the pixel to";
    } else {
      record.sightings = found.sightings.size();
      // The fit radius follows the anchor's size within fixed limits: 3 scales of an anchor of
      // scale 2 would ask for 6 px before clamping.
      const double radius = clamp_radius(o.radius_in_scales * found.scale, o.min_radius_px, o.max_radius_px);
      // The record is passed along while it is still intact, since it is moved into the list just
      // below.
      best.offer(fit_sightings(ctx, image, pixel, found.sightings, radius, options.finish.anchor_refits),
                 record);
    }
    candidates.push_back(std::move(record));
  }
  // Must come before the check on best, or a refusal would lose the candidates' errors.
  stages.push_back(stage::Tried{std::move(candidates)});
  if (!best.track)
    return std::unexpected(clusters_refusal("no nearby cluster carried the pixel into another photograph"));
  // The finishing steps append to the same stages and can still refuse the track.
  return finish::finish(ctx, std::move(*best.track), pixel, options.finish, stages);
}

}  // namespace orvane_core::bench::track_at_pixel::members
