#pragma once

// The input checks of a track-at-pixel query, made before anything is built.

#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/bench/track_at_pixel/ctx.hpp"
#include "orvane_core/bench/track_at_pixel/error.hpp"

namespace orvane_core::bench::track_at_pixel {

// The first failing check, in order: the views, the keypoints (only with a forest), the clusters, the
// image, then the pixel (finite, 0 ≤ x < width, 0 ≤ y < height).
std::optional<TrackAtPixelError> check_inputs(const reconstruction::EditedReconstruction& edited,
                                              std::span<const ProjectedImage> images,
                                              const TrackAtPixelSources& sources, std::uint32_t image,
                                              const neighbourhood::Vec2& pixel);

}  // namespace orvane_core::bench::track_at_pixel
