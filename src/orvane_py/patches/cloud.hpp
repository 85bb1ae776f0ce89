#pragma once

// The Python class PatchCloud: one core patch cloud plus its borrow flag. Kernels that only read take a
// shared borrow for the whole call; the one that writes the patches back takes the exclusive borrow.

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_py/helpers/borrow.hpp"

namespace orvane_py::patches {

namespace py = pybind11;

struct PyPatchCloud {
  orvane_core::patch::cloud::PatchCloud value;
  helpers::BorrowFlag borrow;
};

// A new Python object owning the cloud.
py::object wrap(orvane_core::patch::cloud::PatchCloud&& cloud);

// The class with its constructors and access; the kernels add their own methods.
py::class_<PyPatchCloud> add_patch_cloud_class(py::module_& m);

}  // namespace orvane_py::patches
