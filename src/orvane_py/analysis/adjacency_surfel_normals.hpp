#pragma once

// estimate_adjacency_surfel_normals: surfel normals from the directions to adjacency-graph neighbours.

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::analysis::adjacency_surfel_normals {

// Adds estimate_adjacency_surfel_normals to the module.
void register_adjacency_surfel_normals(pybind11::module_& m);

}  // namespace orvane_py::analysis::adjacency_surfel_normals
