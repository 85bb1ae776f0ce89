#pragma once

// build_observation_adjacency: the point adjacency graph from how close observations sit in shared
// images.

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::analysis::observation_adjacency {

// Adds build_observation_adjacency to the module.
void register_observation_adjacency(pybind11::module_& m);

}  // namespace orvane_py::analysis::observation_adjacency
