#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::matching::pair {

// Adds match_image_pair_py to orvane.matching.
void register_pair(pybind11::module_& m);

}  // namespace orvane_py::matching::pair
