#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::matching::descriptor {

// Adds the descriptor distance helpers to orvane.matching.
void register_descriptor(pybind11::module_& m);

}  // namespace orvane_py::matching::descriptor
