#pragma once

// The surface normal the reconstructed neighbours of the pixel agree on, as the finishing steps tilt by.

#include <cstddef>
#include <optional>
#include <span>

#include "orvane_core/bench/track_at_pixel/neighbourhood/observation_index.hpp"

namespace orvane_core::bench::track_at_pixel::finish {

// Walking the neighbours in order, the first k with a non-zero depth within 15 % of the track's depth d0
// vote with their patch normals weighted by 1 / (distance + 1); none without a voter or when the sum
// vanishes (its length not above 1e-9).
std::optional<neighbourhood::Vec3> vote_normal(std::span<const neighbourhood::NearbyObservation> neighbours,
                                               double d0, std::size_t k);

}  // namespace orvane_core::bench::track_at_pixel::finish
