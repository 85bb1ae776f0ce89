#pragma once

// One track-stage bench track centred on a pixel of a posed photograph: the cascade members are tried in
// the options' order and the first finished track wins.

#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/bench/track_at_pixel/ctx.hpp"
#include "orvane_core/bench/track_at_pixel/error.hpp"
#include "orvane_core/bench/track_at_pixel/options.hpp"
#include "orvane_core/bench/track_at_pixel/report.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::bench::track_at_pixel {

// The inputs are checked first (views, keypoints with a forest, clusters, image, pixel); each member then
// runs in its own progress phase with the do-nothing handle, and the winner's bitmap is fused. Fails with
// every member's refusal, or on cancellation, polled before each member and after the last.
std::expected<std::pair<EditableTrack, TrackAtPixelReport>, TrackAtPixelError> build_track_at_pixel(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const TrackAtPixelSources& sources, std::uint32_t image, const neighbourhood::Vec2& pixel,
    const TrackAtPixelOptions& options, const orvane_progress::Progress& progress);

// One member's run over a built context, its records appended to `stages`.
std::expected<EditableTrack, Refusal> run_member(CascadeMember member, const Ctx& ctx, std::uint32_t image,
                                                 const neighbourhood::Vec2& pixel,
                                                 const TrackAtPixelOptions& options,
                                                 std::vector<StageRecord>& stages);

}  // namespace orvane_core::bench::track_at_pixel
