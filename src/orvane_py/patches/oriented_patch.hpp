#pragma once

// The Python class OrientedPatch: one core patch frame by value plus its borrow flag.

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/patch/cloud/oriented_patch.hpp"
#include "orvane_py/helpers/borrow.hpp"

namespace orvane_py::patches {

namespace py = pybind11;

struct PyOrientedPatch {
  orvane_core::patch::cloud::OrientedPatch value;
  helpers::BorrowFlag borrow;
};

// A new Python object holding a copy of the patch.
py::object wrap(const orvane_core::patch::cloud::OrientedPatch& patch);

void add_oriented_patch_class(py::module_& m);

}  // namespace orvane_py::patches
