#pragma once

// The first group of orvane.analysis: alignment and pose transforms, then the track-column functions
// (correspondences, merges, filters and the narrow-track mask).

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::analysis::core {

// Adds the group's seven functions in their order of __all__.
void register_core(pybind11::module_& m);

// The members of the group, by the file that defines them.
void add_apply_se3_to_camera_poses(pybind11::module_& m);
void add_estimate_alignment(pybind11::module_& m);
void add_ransac_alignment(pybind11::module_& m);
void add_compute_narrow_track_mask(pybind11::module_& m);
void add_find_point_correspondences(pybind11::module_& m);
void add_merge_points_and_tracks(pybind11::module_& m);
void add_filter_tracks_by_point_mask(pybind11::module_& m);

}  // namespace orvane_py::analysis::core
