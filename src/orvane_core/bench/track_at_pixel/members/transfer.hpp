#pragma once

// The cascade member that carries the pixel into other photographs through the reconstruction's own
// matches: the neighbours of one depth mode map to each other photograph by one affine.

#include <cstdint>
#include <expected>
#include <vector>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/bench/track_at_pixel/ctx.hpp"
#include "orvane_core/bench/track_at_pixel/options.hpp"
#include "orvane_core/bench/track_at_pixel/report.hpp"

namespace orvane_core::bench::track_at_pixel::members {

// Each depth mode with transfer.min_pairs neighbours, nearest first, gives sightings and a fitted track;
// the best-scoring one is finished. Refuses at stage "neighbourhood" or "transfer".
std::expected<EditableTrack, Refusal> transfer_member(const Ctx& ctx, std::uint32_t image,
                                                      const neighbourhood::Vec2& pixel,
                                                      const TrackAtPixelOptions& options,
                                                      std::vector<StageRecord>& stages);

}  // namespace orvane_core::bench::track_at_pixel::members
