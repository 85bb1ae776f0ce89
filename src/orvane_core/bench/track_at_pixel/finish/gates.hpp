#pragma once

// The five bars a finished track must clear before a member may hand it back.

#include <expected>
#include <vector>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/bench/track_at_pixel/neighbourhood/view_camera.hpp"
#include "orvane_core/bench/track_at_pixel/options.hpp"
#include "orvane_core/bench/track_at_pixel/report.hpp"

namespace orvane_core::bench::track_at_pixel::finish {

// In order: observation 0 in; its keypoint within max_query_offset_px of the pixel; min_in_views ins;
// median ZNCC at least min_zncc_median; the largest finite projection offset of the ins (+∞ without one)
// at most max_projection_offset_px. Pushes the Final record; the first failure is a refusal at stage gate.
std::expected<void, Refusal> judge(const EditableTrack& track, const neighbourhood::Vec2& pixel,
                                   const FinishOptions& options, std::vector<StageRecord>& records);

}  // namespace orvane_core::bench::track_at_pixel::finish
