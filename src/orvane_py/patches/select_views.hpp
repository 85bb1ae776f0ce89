#pragma once

// PatchCloud.select_views: per patch, the images that photometrically see it, in the view-set format of
// the patch pipeline.

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_py/patches/cloud.hpp"

namespace orvane_py::patches {

void add_select_views(pybind11::class_<PyPatchCloud>& cls);

}  // namespace orvane_py::patches
