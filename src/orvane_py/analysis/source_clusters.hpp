#pragma once

#include <pybind11/pybind11.h>

namespace orvane_py::analysis::source_clusters {

// Adds source_clusters, then assign_bands, to the module.
void register_source_clusters(pybind11::module_& m);

}  // namespace orvane_py::analysis::source_clusters
