#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::flow {

// Fills the orvane.flow submodule. Throws pybind11::error_already_set on failure.
void register_submodule(pybind11::module_& m);

}  // namespace orvane_py::flow
