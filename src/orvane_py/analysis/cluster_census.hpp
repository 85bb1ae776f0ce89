#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::analysis::cluster_census {

// Adds cluster_census to the module, and the private _viewpoint_groups that the benchmark times.
void register_cluster_census(pybind11::module_& m);

}  // namespace orvane_py::analysis::cluster_census
