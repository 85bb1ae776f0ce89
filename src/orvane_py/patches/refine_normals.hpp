#pragma once

// PatchCloud.refine_normals: the photometric normal refinement of every patch, written back into the cloud.

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_py/patches/cloud.hpp"

namespace orvane_py::patches {

void add_refine_normals(pybind11::class_<PyPatchCloud>& cls);

}  // namespace orvane_py::patches
