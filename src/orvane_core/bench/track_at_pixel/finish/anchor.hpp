#pragma once

// Reading, fitting and anchoring a track on the pixel asked about: the bench steps every member and the
// finishing steps build on, each run with the bench's default options and no progress reporting.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/bench/track_at_pixel/ctx.hpp"

namespace orvane_core::bench::track_at_pixel::finish {

using neighbourhood::Vec2;

// The track evaluated over the context's photographs (default evaluation options), or the refusal's sentence.
std::expected<EditableTrack, std::string> read(const Ctx& ctx, const EditableTrack& track);

// The track fitted at its stage with the bench's default fit options (the reconstruction's measured noise,
// likelihood-ratio bar 25, seed bound 64 px, 256 MiB of tiles), or the refusal's sentence.
std::expected<EditableTrack, std::string> fit_track(const Ctx& ctx, const EditableTrack& track);

// The patch slid in its plane until its centre lies under `pixel` in that observation's photograph, then read.
std::expected<EditableTrack, std::string> anchor(const Ctx& ctx, const EditableTrack& track, std::size_t observation,
                                                 const Vec2& pixel);

// anchor, then up to `refits` rounds of fit and re-anchor. A round's result replaces the current track unless
// the current one reads a strictly higher median ZNCC; `keep_first` accepts the first round unseen, and so
// does a current track with an in observation lacking a reading or keypoint. Only the first anchoring refuses.
std::expected<EditableTrack, std::string> anchored_fit(const Ctx& ctx, const EditableTrack& track,
                                                       std::size_t observation, const Vec2& pixel,
                                                       std::size_t refits, bool keep_first);

// The patch tilted toward `normal` (flipped to face observation 0's camera) and resized to `half_size`
// world units about its centre; a track at infinity stays as it is and a refused tilt or resize is skipped.
EditableTrack shape_track(const Ctx& ctx, EditableTrack track, const std::optional<Vec3>& normal,
                          std::optional<double> half_size);

}  // namespace orvane_core::bench::track_at_pixel::finish
