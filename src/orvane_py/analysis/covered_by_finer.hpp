#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::analysis::covered_by_finer {

// Adds covered_by_finer to the module.
void register_covered_by_finer(pybind11::module_& m);

}  // namespace orvane_py::analysis::covered_by_finer
