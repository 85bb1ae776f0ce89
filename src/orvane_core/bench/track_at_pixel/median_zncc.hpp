#pragma once

// The medians the members and the finishing steps judge a track by.

#include <span>

#include "orvane_core/bench/track.hpp"

namespace orvane_core::bench::track_at_pixel {

// The median track-stage ZNCC of the in observations that have one; −∞ when none has.
double median_zncc(std::span<const Observation> observations);
// The median track-stage middle ZNCC of the in observations that have one; NaN when none has.
double median_zncc_middle(std::span<const Observation> observations);

}  // namespace orvane_core::bench::track_at_pixel
