#pragma once

// spawn_candidate_tracks: candidate tracks beside parent patches, localised, refined and triangulated.

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::patches {

void add_spawn_function(pybind11::module_& m);

}  // namespace orvane_py::patches
