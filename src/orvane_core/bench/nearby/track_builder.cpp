/*
 * Binds the seeding and upgrading steps to one reconstruction and its photographs, so that callers
 * can build tracks without passing them each time.
 */
#include "orvane_core/bench/nearby/track_builder.hpp"

#include "orvane_core/bench/track_at_pixel/finish/seed.hpp"

namespace orvane_core::bench::nearby {

TrackSteps bench_track_steps(const reconstruction::EditedReconstruction& edited,
                             std::span<const ProjectedImage> images) {
  TrackSteps steps;
  steps.seed = [](const ClusterSeed& seed, const Thresholds& thresholds) {
    return track_at_pixel::finish::seed_cluster_with(seed, thresholds);
  };
  // The reconstruction is held by reference and the span is copied, which still points at the
  // caller's photographs.
  steps.upgrade = [&edited, images](const EditableTrack& cluster, std::span<const Sighting> others) {
    return track_at_pixel::finish::upgrade_sightings(edited, images, cluster, others);
  };
  return steps;
}

}  // namespace orvane_core::bench::nearby
