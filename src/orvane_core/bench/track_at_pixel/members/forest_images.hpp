#pragma once

// The constellation member's guard against a SIFT index built over another image list: its photograph
// indexes would name the wrong images, or none.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "orvane_core/bench/track_at_pixel/report.hpp"

namespace orvane_core::features::kdforest {
class LazyKdForest;
}

namespace orvane_core::bench::track_at_pixel::members {

// A refusal at stage "constellation" when the index records an image count other than the reconstruction's.
std::optional<Refusal> check_forest_images(std::optional<std::uint32_t> forest_images, std::size_t images);
std::optional<Refusal> check_forest_images(const features::kdforest::LazyKdForest& forest, std::size_t images);

// A refusal at stage "constellation" for a found photograph at or past the reconstruction's image count.
std::optional<Refusal> check_found_image(std::uint32_t found, std::size_t images);

}  // namespace orvane_core::bench::track_at_pixel::members
