#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::geometry {

// estimate_intrinsics: the camera of a single-camera capture from cluster tracks.
void register_estimate_intrinsics(pybind11::module_& m);

}  // namespace orvane_py::geometry
