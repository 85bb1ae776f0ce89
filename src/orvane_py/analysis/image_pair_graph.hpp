#pragma once

// The image-pair graphs of orvane.analysis: covisibility counts and shared frustum volumes.

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::analysis::image_pair_graph {

// Adds build_covisibility_pairs_py to the module.
void add_build_covisibility_pairs(pybind11::module_& m);
// Adds build_frustum_intersection_pairs_py to the module.
void add_build_frustum_intersection_pairs(pybind11::module_& m);

}  // namespace orvane_py::analysis::image_pair_graph
