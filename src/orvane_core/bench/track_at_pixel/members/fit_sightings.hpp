#pragma once

// A fitted track from the queried pixel and the sightings a member found for it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "orvane_core/bench/nearby/sighting.hpp"
#include "orvane_core/bench/track.hpp"
#include "orvane_core/bench/track_at_pixel/ctx.hpp"

namespace orvane_core::bench::track_at_pixel::members {

// A cluster seeded at the pixel with `radius_px`, upgraded with the sightings, then fitted anchored on
// observation 0 with `anchor_refits` refits; the refusing step's sentence otherwise.
std::expected<EditableTrack, std::string> fit_sightings(const Ctx& ctx, std::uint32_t image,
                                                        const neighbourhood::Vec2& pixel,
                                                        std::span<const nearby::Sighting> sightings,
                                                        double radius_px, std::size_t anchor_refits);

}  // namespace orvane_core::bench::track_at_pixel::members
