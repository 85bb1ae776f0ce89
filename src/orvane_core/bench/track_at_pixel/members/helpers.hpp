#pragma once

// Steps the cascade members share: depth modes of the neighbouring observations, their footprints, the
// seed radius clamp and the best of several candidate tracks.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/bench/track_at_pixel/neighbourhood/observation_index.hpp"
#include "orvane_core/bench/track_at_pixel/report.hpp"

namespace orvane_core::bench::track_at_pixel::members {

using neighbourhood::NearbyObservation;

// The observations with a positive finite-point depth, sorted by depth (stably) and split wherever a
// depth exceeds `gap` times the one before it; smallest depths first. A ratio that is not a number joins.
std::vector<std::vector<NearbyObservation>> depth_modes(std::span<const NearbyObservation> observations,
                                                        double gap);

// The finite footprint radii in pixels, in the observations' order.
std::vector<double> half_px_of(std::span<const NearbyObservation> observations);

// max(value, lo) then min(that, hi), a NaN operand losing to the number.
double clamp_radius(double value, double lo, double hi);

// max(m, 0) · n with m the median ZNCC of the in observations (0 when not finite) and n their count.
double track_score(const EditableTrack& track);

// The best candidate track of one member run; the empty start scores −1 so the first track is kept.
struct Best {
  std::optional<EditableTrack> track;
  double score = -1.0;

  // A sentence becomes the record's error; a track is repainted under its own bars, scored into the
  // record and kept when it scores strictly more (the first offered wins ties).
  void offer(std::expected<EditableTrack, std::string> result, CandidateRecord& record);
};

}  // namespace orvane_core::bench::track_at_pixel::members
