#pragma once

#include "orvane_py/helpers/pybind.hpp"

// The register functions of the orvane.io areas, each adding its members in order.
namespace orvane_py::io {

// POINT_CONSTRAINT_NAMES and the reconstruction-file functions.
void register_zuvo(pybind11::module_& m);
// image_dimensions, after the reconstruction-file functions; write_web_export, last of all.
void register_image_dimensions(pybind11::module_& m);
void register_web_export(pybind11::module_& m);
// The feature-file functions, then SiftWriteQueue.
void register_sift(pybind11::module_& m);
void register_sift_write_queue(pybind11::module_& m);
// The matches-file functions, then MatchesFile.
void register_matches(pybind11::module_& m);
void register_matches_file(pybind11::module_& m);
// The private hook that runs the cluster-argument steps alone (not in __all__).
void register_csr_probe(pybind11::module_& m);
// The camera-rig file functions, then the pattern helpers.
void register_camrig(pybind11::module_& m);
void register_camrig_patterns(pybind11::module_& m);
// The COLMAP binary model functions, then the COLMAP database functions.
void register_colmap_binary(pybind11::module_& m);
void register_colmap_db(pybind11::module_& m);

}  // namespace orvane_py::io
