#pragma once

// Which depth modes of the neighbours the transfer member tries, in which order, and how wide it seeds.

#include <span>
#include <vector>

#include "orvane_core/bench/track_at_pixel/neighbourhood/observation_index.hpp"
#include "orvane_core/bench/track_at_pixel/options.hpp"

namespace orvane_core::bench::track_at_pixel::members {

using neighbourhood::NearbyObservation;

// The modes with at least min_pairs neighbours, ordered (stably) by their nearest neighbour's distance,
// distances that are not numbers ignored.
std::vector<std::vector<neighbourhood::NearbyObservation>> transfer_modes(
    std::vector<std::vector<neighbourhood::NearbyObservation>> modes, const TransferOptions& options);

// The median footprint of the mode's first 8 neighbours, or the default without one, clamped.
double transfer_seed_radius(std::span<const neighbourhood::NearbyObservation> mode, const TransferOptions& options);

}  // namespace orvane_core::bench::track_at_pixel::members
