#pragma once

// PatchCloud.localize_keypoints: congealing localisation of every patch's per-view keypoints.

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_py/patches/cloud.hpp"

namespace orvane_py::patches {

void add_localize_keypoints_method(pybind11::class_<PyPatchCloud>& cls);

}  // namespace orvane_py::patches
