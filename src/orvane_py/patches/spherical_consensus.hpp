#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::patches {

// The photometric RANSAC over a per-tile source stack: its result class and function, and the batched
// consensus atlas, registered in that order.
void add_ransac_photometric_output_class(pybind11::module_& m);
void add_refine_photometric_ransac(pybind11::module_& m);
void add_render_consensus_atlas(pybind11::module_& m);

}  // namespace orvane_py::patches
