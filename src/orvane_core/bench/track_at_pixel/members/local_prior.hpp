#pragma once

// What the reconstructed neighbours of a pixel say about the surface under it, and how wide a
// constellation of keypoints the SIFT index is asked about.

#include <cstddef>
#include <cstdint>

#include "orvane_core/bench/track_at_pixel/neighbourhood/observation_index.hpp"
#include "orvane_core/bench/track_at_pixel/options.hpp"
#include "orvane_core/bench/track_at_pixel/report.hpp"

namespace orvane_core::bench::track_at_pixel::members {

// The prior from the neighbours within prior_radius_px: the depth modes, the mode holding the nearest
// neighbour's depth, and from its nearest prior_k neighbours the median depth and footprint and the
// distance-weighted mean normal with its spread; the seed radius is the footprint or the default,
// clamped.
stage::Prior local_prior(const neighbourhood::ObservationIndex& index, const neighbourhood::ViewCamera& view,
                         std::uint32_t image, const neighbourhood::Vec2& pixel,
                         const ConstellationOptions& options);

// √(W·H·target / (N·π)) in single precision, 0 without keypoints: a disc that holds `target` keypoints at
// the image's mean density.
float constellation_radius(const neighbourhood::ViewCamera& view, std::size_t keypoints, std::size_t target);

}  // namespace orvane_core::bench::track_at_pixel::members
