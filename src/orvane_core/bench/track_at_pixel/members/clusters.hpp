#pragma once

// The cascade member that carries the pixel into other photographs through the clusters of a
// cluster-patches .matches file.

#include <cstdint>
#include <expected>
#include <vector>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/bench/track_at_pixel/ctx.hpp"
#include "orvane_core/bench/track_at_pixel/options.hpp"
#include "orvane_core/bench/track_at_pixel/report.hpp"

namespace orvane_core::bench::track_at_pixel::members {

// Up to clusters.max_clusters clusters near the pixel, each carried into its other kept members' images
// and fitted; the best-scoring track is finished. Refuses at stage "clusters".
std::expected<EditableTrack, Refusal> clusters_member(const Ctx& ctx, std::uint32_t image,
                                                      const neighbourhood::Vec2& pixel,
                                                      const TrackAtPixelOptions& options,
                                                      std::vector<StageRecord>& stages);

}  // namespace orvane_core::bench::track_at_pixel::members
