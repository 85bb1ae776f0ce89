#pragma once

// The points source: the reconstruction's own points observed near a pixel, each vetted against its
// observations.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "orvane_core/bench/nearby/candidate.hpp"

namespace orvane_core::reconstruction {
class EditedReconstruction;
}

namespace orvane_core::bench::nearby {

struct PointsOptions {
  double radius_px = 40.0;     // around the pixel, in pixels of the queried image
  std::size_t max_points = 8;  // at most this many candidates
  std::size_t min_views = 2;   // fewest observations a point needs, repeats in one image included
  double max_reproj_px = 2.0;  // every observation within this of the point's projection
};

// The same checks every source makes on the queried image and pixel: image below the camera count
// (case 1), then the pixel finite and on that camera's photograph (case 2).
std::expected<void, NearbySourceError> check_image_and_pixel(std::span<const ProjectedImage> images,
                                                             std::uint32_t image, const Vec2& pixel);

// The live finite points with an observation within radius_px of the pixel in `image`, nearest first,
// each with at least min_views observations all within max_reproj_px of its projection; at most
// max_points. Each candidate's first view is its first observation in the queried image, and its `id`
// and `point` are the point's index. images: one per image of the reconstruction ("views" otherwise).
std::expected<std::vector<NearbyCandidate>, NearbySourceError> nearby_points(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    std::uint32_t image, const Vec2& pixel, const PointsOptions& options);

}  // namespace orvane_core::bench::nearby
