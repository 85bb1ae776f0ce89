#pragma once

// The cascade member that sweeps the pixel's ray onto the planes the neighbouring points lie on and takes
// the photographs that see the meeting point as its sightings.

#include <cstdint>
#include <expected>
#include <vector>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/bench/track_at_pixel/ctx.hpp"
#include "orvane_core/bench/track_at_pixel/options.hpp"
#include "orvane_core/bench/track_at_pixel/report.hpp"

namespace orvane_core::bench::track_at_pixel::members {

// One plane per depth mode, nearest first; each seeds a track from its first sweep.seed_views visible
// views, shaped to the plane; the best-scoring one is finished. Refuses at stage "prior" or "hypothesis".
std::expected<EditableTrack, Refusal> sweep_member(const Ctx& ctx, std::uint32_t image,
                                                   const neighbourhood::Vec2& pixel,
                                                   const TrackAtPixelOptions& options,
                                                   std::vector<StageRecord>& stages);

}  // namespace orvane_core::bench::track_at_pixel::members
