#pragma once

// The image-resection binding's helpers, shared with the edited reconstruction's in-place resection:
// one report as a dictionary, the optional cluster-patches file, and a refused call as an exception.

#include "orvane_py/helpers/pybind.hpp"

#include <filesystem>
#include <optional>

#include "orvane_core/geometry/resect_images/resect_images.hpp"
#include "orvane_matches_format/matches_types.hpp"

namespace orvane_py::geometry {

// The per-target dictionary, keys in their fixed order.
pybind11::dict report_to_py(const orvane_core::geometry::resect_images::ResectImageReport& report);

// Nothing without a path; otherwise the whole `.matches` file, read with the interpreter lock released.
// OSError with the read error's text.
std::optional<orvane_matches_format::MatchesData> read_cluster_patches(
    const std::optional<std::filesystem::path>& path);

// Raises the refusal: OSError for a failed read of the reconstruction's data, ValueError otherwise,
// with exactly the error's text.
[[noreturn]] void err_to_py(const orvane_core::geometry::resect_images::ResectImageError& error);

}  // namespace orvane_py::geometry
