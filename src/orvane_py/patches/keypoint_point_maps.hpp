#pragma once

// Per-point maps and lists shared by the keypoint kernels: dictionaries keyed by a point index, kept in
// the dictionary's order.

#include "orvane_py/helpers/pybind.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::patches {

using PointViewSets = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;

// A dict int → sequence of ints, both unsigned 32-bit.
PointViewSets to_point_view_sets(pybind11::handle obj);
// Each patch's view list: the reconstruction's track images (or none without one), replaced by the
// caller's view set where it names the patch's point. ValueError on an image index past `view_count`.
std::vector<std::vector<std::uint32_t>> patch_view_lists(
    const orvane_core::reconstruction::ZuvoReconstruction* recon, const orvane_core::patch::cloud::PatchCloud& cloud,
    const std::optional<PointViewSets>& view_sets, std::size_t view_count);
// A sequence of unsigned 32-bit ints; a str is refused with TypeError "Can't extract `str` to `Vec`".
std::vector<std::uint32_t> to_point_list(pybind11::handle obj);
// A dict int → sequence of [x, y] pairs (or None where `allow_none`).
std::vector<std::pair<std::uint32_t, std::vector<std::optional<std::array<double, 2>>>>> to_point_seeds(
    pybind11::handle obj, bool allow_none);

}  // namespace orvane_py::patches
