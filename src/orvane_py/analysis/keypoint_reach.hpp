#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::analysis::keypoint_reach {

// Adds keypoint_pairs_within_reach to the module.
void add_keypoint_pairs_within_reach(pybind11::module_& m);

}  // namespace orvane_py::analysis::keypoint_reach
