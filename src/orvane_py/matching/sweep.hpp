#pragma once

#include <pybind11/pybind11.h>

namespace orvane_py::matching::sweep {

// Adds the window sweep matchers to orvane.matching.
void register_sweep(pybind11::module_& m);

}  // namespace orvane_py::matching::sweep
