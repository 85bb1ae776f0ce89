#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::analysis::cluster_radii {

// Adds cluster_radii, then coarsest_cluster_ids, to the module.
void register_cluster_radii(pybind11::module_& m);

}  // namespace orvane_py::analysis::cluster_radii
