#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::reconstruction {

// The function triangulate_points, then the dict VERDICT_CODES.
void add_triangulate_points(pybind11::module_& m);

}  // namespace orvane_py::reconstruction
