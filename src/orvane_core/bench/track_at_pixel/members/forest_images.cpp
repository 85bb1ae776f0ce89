/*
 * Compares a SIFT index with the reconstruction, first by total image count and then by each found
 * image number, and words the refusal when they disagree.
 */
#include "orvane_core/bench/track_at_pixel/members/forest_images.hpp"

#include <fmt/format.h>

#include "orvane_core/features/kdforest/lazy_kdforest.hpp"

namespace orvane_core::bench::track_at_pixel::members {

std::optional<Refusal> check_forest_images(std::optional<std::uint32_t> forest_images, std::size_t images) {
  // An index without a recorded count passes here, which leaves check_found_image as the guard for
  // its results.
  if (!forest_images || *forest_images == images) return std::nullopt;
  return Refusal{fmt::format("the SIFT index covers {} images, but the reconstruction has {} images", *forest_images,
                             images),
                 RefusalStage::Constellation};
}

std::optional<Refusal> check_forest_images(const features::kdforest::LazyKdForest& forest, std::size_t images) {
  return check_forest_images(forest.file().image_count(), images);
}

std::optional<Refusal> check_found_image(std::uint32_t found, std::size_t images) {
  // Valid numbers run from 0 to images - 1, so with 6 images 5 passes and 6 is refused.
  if (found < images) return std::nullopt;
  return Refusal{fmt::format("the SIFT index found image {}, but the reconstruction has {} images", found, images),
                 RefusalStage::Constellation};
}

}  // namespace orvane_core::bench::track_at_pixel::members
