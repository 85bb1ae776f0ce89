#pragma once

// PatchCloud.validate_member_coherence: per patch, the pairwise member matrix and the verdict read off it.

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_py/patches/cloud.hpp"

namespace orvane_py::patches {

void add_member_coherence(pybind11::class_<PyPatchCloud>& cls);

}  // namespace orvane_py::patches
