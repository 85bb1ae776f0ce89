#pragma once

// The cascade member that asks the SIFT index which photographs hold the constellation of keypoints
// around the pixel, widens the search from the best of them and tilts the result toward the neighbours'
// surface normal.

#include <cstdint>
#include <expected>
#include <vector>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/bench/track_at_pixel/ctx.hpp"
#include "orvane_core/bench/track_at_pixel/options.hpp"
#include "orvane_core/bench/track_at_pixel/report.hpp"

namespace orvane_core::bench::track_at_pixel::members {

// Refuses at stage "constellation" (no index, an index over another image list, a refused seed or
// search, nothing found), "cluster evaluate" or "upgrade"; otherwise the finished track.
std::expected<EditableTrack, Refusal> constellation_member(const Ctx& ctx, std::uint32_t image,
                                                           const neighbourhood::Vec2& pixel,
                                                           const TrackAtPixelOptions& options,
                                                           std::vector<StageRecord>& stages);

}  // namespace orvane_core::bench::track_at_pixel::members
