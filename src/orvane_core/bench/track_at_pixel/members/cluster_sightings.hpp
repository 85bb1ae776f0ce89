#pragma once

// Carrying the queried pixel into other photographs through one cluster of a cluster-patches file: the
// pixel is expressed in the frame of the cluster's member nearest to it and mapped through every other
// kept member's own frame.

#include <cstdint>
#include <span>
#include <vector>

#include "orvane_core/bench/nearby/sighting.hpp"
#include "orvane_core/bench/track_at_pixel/neighbourhood/matches_clusters.hpp"
#include "orvane_core/bench/track_at_pixel/options.hpp"

namespace orvane_core::bench::track_at_pixel::members {

struct ClusterSightings {
  std::vector<nearby::Sighting> sightings;  // one per image, in the order the images first appeared
  double scale = 0.0;                       // √|det| of the anchor's shape
};

// No sighting when the anchor's shape is singular or the pixel lies farther than max_offset_in_scales
// anchor scales from it. Members of unknown images, of the queried image or neither reference nor kept
// are skipped; a carried pixel must lie 2 px inside its photograph; per image the best ZNCC (NaN counts
// as 1) wins and ties keep the first.
ClusterSightings cluster_sightings(const neighbourhood::MatchesClusters& clusters,
                                   std::span<const neighbourhood::ViewCamera> views, std::uint32_t image,
                                   const neighbourhood::Vec2& pixel, const neighbourhood::NearbyCluster& cluster,
                                   const ClustersOptions& options);

}  // namespace orvane_core::bench::track_at_pixel::members
