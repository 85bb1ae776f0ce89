#pragma once

// The two bench steps the nearby-track search turns sightings into tracks with: seeding a cluster-stage
// track at one sighting, and bringing it to the track stage with the others.

#include <expected>
#include <functional>
#include <span>
#include <string>

#include "orvane_core/bench/nearby/sighting.hpp"
#include "orvane_core/bench/steps.hpp"
#include "orvane_core/bench/track.hpp"

namespace orvane_core::reconstruction {
class EditedReconstruction;
}

namespace orvane_core::bench::nearby {

struct TrackSteps {
  // A cluster-stage track whose observation 0 is the seed, or the refusal's sentence.
  std::function<std::expected<EditableTrack, std::string>(const ClusterSeed& seed,
                                                          const Thresholds& thresholds)>
      seed;
  // The cluster with `others` added as in observations, at the track stage; or the refusal's sentence.
  std::function<std::expected<EditableTrack, std::string>(const EditableTrack& cluster,
                                                          std::span<const Sighting> others)>
      upgrade;

  // Both in turn.
  std::expected<EditableTrack, std::string> build(const ClusterSeed& at, const Thresholds& thresholds,
                                                  std::span<const Sighting> others) const {
    auto cluster = seed(at, thresholds);
    if (!cluster) return cluster;
    return upgrade(*cluster, others);
  }
};

// The bench's own steps over the reconstruction and photographs, which both must outlive them.
TrackSteps bench_track_steps(const reconstruction::EditedReconstruction& edited,
                             std::span<const ProjectedImage> images);

}  // namespace orvane_core::bench::nearby
