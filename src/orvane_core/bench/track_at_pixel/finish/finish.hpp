#pragma once

// The finishing steps every member's track goes through: an anchored fit on the pixel, the neighbours'
// normal as a tilt, a geometry search, cleaning rounds and the five gates.

#include <expected>
#include <vector>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/bench/track_at_pixel/ctx.hpp"
#include "orvane_core/bench/track_at_pixel/options.hpp"
#include "orvane_core/bench/track_at_pixel/report.hpp"

namespace orvane_core::bench::track_at_pixel::finish {

// The finished track, or the first anchoring's refusal (stage anchor) or a failed gate (stage gate).
// Observation 0 is the query sighting and lies in the queried image; each step that runs appends its
// record to `records`. The track-stage track is taken by value; the context is only read.
std::expected<EditableTrack, Refusal> finish(const Ctx& ctx, EditableTrack track,
                                             const neighbourhood::Vec2& pixel, const FinishOptions& options,
                                             std::vector<StageRecord>& records);

}  // namespace orvane_core::bench::track_at_pixel::finish
