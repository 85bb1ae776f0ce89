#pragma once

// PatchCloud.render_bitmaps: one RGBA bitmap per reconstruction point, fused at the stored keypoints.

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_py/patches/cloud.hpp"

namespace orvane_py::patches {

void add_render_bitmaps_method(pybind11::class_<PyPatchCloud>& cls);

}  // namespace orvane_py::patches
