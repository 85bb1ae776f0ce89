#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::analysis::source_clusters {

// Adds source_clusters, then assign_bands, to the module.
void register_source_clusters(pybind11::module_& m);

}  // namespace orvane_py::analysis::source_clusters
