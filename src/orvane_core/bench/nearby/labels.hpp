#pragma once

// The labels of nearby tracks: the group label every track label starts with, and the rank number and
// letters that tell the tracks of one search apart.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvane_core/bench/nearby/sighting.hpp"

namespace orvane_core::reconstruction {
class EditedReconstruction;
}

namespace orvane_core::bench::nearby {

// The image's name without its directories and last extension, undecodable bytes replaced; the whole
// name when it has no file stem. An image past the table is a contract break.
std::string image_stem(const reconstruction::EditedReconstruction& edited, std::uint32_t image);

// The caller's label unchanged when given, else "<stem>@<x>,<y>" with the pixel rounded half away from
// zero, as a cluster seeded at the pixel would be labelled.
std::string group_label(const std::optional<std::string>& label, const reconstruction::EditedReconstruction& edited,
                        std::uint32_t image, const Vec2& pixel);

// j + 1 in bijective base 26 over a to z, most significant first: 0 a, 25 z, 26 aa, 701 zz, 702 aaa.
std::string track_letters(std::size_t j);

// "<group> <rank><letters>", with " pt <point>" after it for an existing point.
std::string nearby_track_label(std::string_view group, std::size_t rank, std::optional<std::size_t> letter,
                               std::optional<std::uint32_t> point);

}  // namespace orvane_core::bench::nearby
