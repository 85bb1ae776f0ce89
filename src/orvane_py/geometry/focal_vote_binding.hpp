#pragma once

#include <pybind11/pybind11.h>

namespace orvane_py::geometry {

// focal_vote: the shared focal length of a single-camera capture from cluster tracks.
void register_focal_vote(pybind11::module_& m);

}  // namespace orvane_py::geometry
