#pragma once

// The constellation source's seeds and search settings: where seeds are taken around the queried pixel,
// and the radius of the keypoint constellation each seed asks the SIFT index about.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/bench/nearby/candidate.hpp"
#include "orvane_core/bench/nearby/track_builder.hpp"

namespace orvane_core::reconstruction {
class EditedReconstruction;
}
namespace orvane_core::features::kdforest {
struct ImageKeypoints;
class LazyKdForest;
}  // namespace orvane_core::features::kdforest

namespace orvane_core::bench::nearby {

// The queried pixel only, or the pixel and the keypoints near it.
enum class ConstellationAt : std::uint8_t { Pixel = 0, Keypoints = 1 };
// "pixel" or "keypoints"; any other text is refused with
// "unknown constellation_at {} (expected pixel|keypoints)".
std::expected<ConstellationAt, std::string> parse_constellation_at(std::string_view text);
std::string_view name_of(ConstellationAt at);

struct ConstellationSeedOptions {
  std::size_t target = 50;          // keypoints a constellation holds on average; sets its radius
  std::size_t min_inliers = 6;      // fewest agreeing correspondences an image needs
  double seed_radius_px = 6.0;      // the radius of each seed's patch
  double max_reproj_px = 3.0;       // bar on every sighting's residual
  std::size_t lateral_max = 4;      // at most this many keypoint seeds, nearest first
  double lateral_radius_px = 24.0;  // keypoint seeds lie within this of the pixel
  ConstellationAt at = ConstellationAt::Pixel;
};

// The queried pixel (no row) or a keypoint of the queried image with its row.
struct ConstellationSeed {
  std::optional<std::uint32_t> row;
  Vec2 pixel{};
  bool operator==(const ConstellationSeed&) const = default;
};

// The pixel's seed first; with `at` keypoints then the keypoints within lateral_radius_px of the pixel
// but more than 1 px from it, nearest first, at most lateral_max.
std::vector<ConstellationSeed> constellation_seed_points(std::span<const std::array<float, 2>> positions,
                                                         const Vec2& pixel,
                                                         const ConstellationSeedOptions& options);

// √(target · width · height / (N · π)) in double precision, handed on in single: the radius of a disc
// that holds `target` keypoints at the image's mean keypoint density; 0 without keypoints.
float constellation_radius(std::uint32_t width, std::uint32_t height, std::size_t keypoint_count,
                           std::size_t target);

// The source's refusals in order: posed images against the reconstruction ("views"), keypoint lists
// against it ("keypoints"), the image, the pixel.
std::expected<void, NearbySourceError> check_constellation_inputs(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    std::span<const features::kdforest::ImageKeypoints> keypoints, std::uint32_t image, const Vec2& pixel);

// The checks above, then "SIFT index" when the index records an image count other than the
// reconstruction's; each seed's cluster (made by steps.seed) searched in the index, its own sighting and
// every added match met dropping the worst. A match whose image is past the reconstruction's is passed
// over. One candidate per surviving seed, in seed order. The clusters are the bench's.
std::expected<std::vector<NearbyCandidate>, NearbySourceError> constellation_seeds(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const features::kdforest::LazyKdForest& forest, std::span<const features::kdforest::ImageKeypoints> keypoints,
    std::uint32_t image, const Vec2& pixel, const ConstellationSeedOptions& options);
// The same with the seeds' clusters made by `steps`.
std::expected<std::vector<NearbyCandidate>, NearbySourceError> constellation_seeds(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const features::kdforest::LazyKdForest& forest,
    std::span<const features::kdforest::ImageKeypoints> keypoints, std::uint32_t image, const Vec2& pixel,
    const ConstellationSeedOptions& options, const TrackSteps& steps);

}  // namespace orvane_core::bench::nearby
