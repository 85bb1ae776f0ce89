#pragma once

// The `rig_frame_data` entry of the COLMAP model dictionary, both ways.

#include "orvane_py/helpers/pybind.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "orvane_colmap/colmap_io/types.hpp"

namespace orvane_py::io {

// The dict, or None when every rig has only its reference sensor. Rigs and frames as the reader gives
// them (camera positions, image positions). An image that no frame names gets sensor and frame row
// 4294967295.
pybind11::object colmap_rigs_frames_to_py(const std::vector<orvane_colmap::colmap_io::ColmapRig>& rigs,
                                          const std::vector<orvane_colmap::colmap_io::ColmapFrame>& frames,
                                          std::size_t image_count);

// data["rig_frame_data"] as COLMAP rigs and frames with COLMAP ids; nothing for a missing key or None.
// Images whose frame row is 4294967295 belong to no frame.
std::optional<std::pair<std::vector<orvane_colmap::colmap_io::ColmapRig>,
                        std::vector<orvane_colmap::colmap_io::ColmapFrame>>>
extract_colmap_rigs_frames(const pybind11::dict& data, const std::vector<std::array<double, 4>>& quaternions,
                           const std::vector<std::array<double, 3>>& translations);

}  // namespace orvane_py::io
