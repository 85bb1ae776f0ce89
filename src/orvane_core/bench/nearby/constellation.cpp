/*
 * Settles what a constellation search starts from: the words for its seed mode, the seed pixels,
 * the search radius and the order in which bad input is refused. The functions keep no state and
 * run no search; constellation_seeds calls the input check first, then takes its seeds and radius
 * from here.
 */
#include "orvane_core/bench/nearby/constellation.hpp"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/bench/nearby/guided.hpp"
#include "orvane_core/bench/nearby/points.hpp"
#include "orvane_core/features/kdforest/feature_sources.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"

namespace orvane_core::bench::nearby {

namespace {
// A keypoint this close to the pixel is the pixel's own seed again.
constexpr double kSeedSkipPx = 1.0;
}  // namespace

std::expected<ConstellationAt, std::string> parse_constellation_at(std::string_view text) {
  if (text == "pixel") return ConstellationAt::Pixel;
  if (text == "keypoints") return ConstellationAt::Keypoints;
  return std::unexpected(fmt::format("unknown constellation_at {} (expected pixel|keypoints)",
                                     orvane_archive_io::debug_quoted(text)));
}

std::string_view name_of(ConstellationAt at) { return at == ConstellationAt::Pixel ? "pixel" : "keypoints"; }

std::vector<ConstellationSeed> constellation_seed_points(std::span<const std::array<float, 2>> positions,
                                                         const Vec2& pixel,
                                                         const ConstellationSeedOptions& options) {
  // The pixel's own seed is present in both modes, even when the image has no keypoints.
  std::vector<ConstellationSeed> seeds{{std::nullopt, pixel}};
  if (options.at != ConstellationAt::Keypoints) return seeds;
  for (const std::uint32_t row :
       keypoints_near(positions, pixel, options.lateral_max, options.lateral_radius_px, kSeedSkipPx))
    seeds.push_back({row, {static_cast<double>(positions[row][0]), static_cast<double>(positions[row][1])}});
  return seeds;
}

float constellation_radius(std::uint32_t width, std::uint32_t height, std::size_t keypoint_count,
                           std::size_t target) {
  // Avoids a division by zero, which would give an infinite radius.
  if (keypoint_count == 0) return 0.0f;
  // Solves π·r²·N / (width·height) = target for r. With target 50, a 640x480 image and 1000
  // keypoints, r is about 69.9 px. Converting each factor to double first keeps the product from
  // wrapping in integer arithmetic.
  const double r = std::sqrt(static_cast<double>(target) * static_cast<double>(width) * static_cast<double>(height) /
                             (static_cast<double>(keypoint_count) * std::numbers::pi));
  return static_cast<float>(r);
}

std::expected<void, NearbySourceError> check_constellation_inputs(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    std::span<const features::kdforest::ImageKeypoints> keypoints, std::uint32_t image, const Vec2& pixel) {
  const std::size_t n = edited.base().image_count();
  using Count = NearbySourceError::WrongEntryCount;
  // The counts go before the image index, so once all checks pass the same index is valid for both
  // images and keypoints.
  if (images.size() != n) return std::unexpected(NearbySourceError{Count{"views", images.size(), n}});
  if (keypoints.size() != n) return std::unexpected(NearbySourceError{Count{"keypoints", keypoints.size(), n}});
  return check_image_and_pixel(images, image, pixel);
}

}  // namespace orvane_core::bench::nearby
