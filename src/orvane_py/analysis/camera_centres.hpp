#pragma once

// Camera centres from flat pose arrays, for the analysis bindings that take poses as columns. Kept free
// of the interpreter so that it is tested on its own.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_py::analysis {

// C_i = −Rᵢᵀ·tᵢ for images 0..images−1, from world-to-camera quaternions (4 values per image, W first,
// divided by their norm: a zero quaternion gives non-finite centres) and translations (3 per image).
// Sequences too short for `images` give the sentence of the ValueError the caller raises.
std::expected<std::vector<orvane_core_base::geometry::Vec3>, std::string> camera_centres(
    std::span<const double> quaternions_wxyz, std::span<const double> translations, std::size_t images);

}  // namespace orvane_py::analysis
