#pragma once

// Making bench tracks from sightings: a one-observation cluster seeded at a pixel, and a cluster grown by
// further sightings and lifted to the track stage.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "orvane_core/bench/nearby/sighting.hpp"
#include "orvane_core/bench/steps.hpp"
#include "orvane_core/bench/track.hpp"
#include "orvane_core/bench/track_at_pixel/ctx.hpp"

namespace orvane_core::bench::track_at_pixel::finish {

using nearby::Sighting;
using neighbourhood::Vec2;

// A cluster at the pixel of an image of the base table, labelled after the image's file stem, its shape
// (radius_px / 6)·I and the context's thresholds. An image past the table is a contract break.
std::expected<EditableTrack, std::string> seed_cluster(const Ctx& ctx, std::uint32_t image, const Vec2& pixel,
                                                       double radius_px);

// The cluster the bench would create from the seed, with `thresholds` and its observation in and pinned.
std::expected<EditableTrack, std::string> seed_cluster_with(const ClusterSeed& seed, const Thresholds& thresholds);

// The cluster with each sighting added in order (provenance "sweep", in and pinned), then lifted to the
// track stage with the bench's default fit options; the refusing step's sentence otherwise.
std::expected<EditableTrack, std::string> upgrade_sightings(const reconstruction::EditedReconstruction& edited,
                                                            std::span<const ProjectedImage> images,
                                                            const EditableTrack& cluster,
                                                            std::span<const Sighting> sightings);

}  // namespace orvane_core::bench::track_at_pixel::finish
