#pragma once

// zncc_self_similarity_parts and zncc_self_similarity_parts_stack: the ZNCC self-similarity of one patch
// bitmap, every part of the reading, or of a stack of bitmaps, the headline values as arrays.

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::patches {

void add_self_similarity_functions(pybind11::module_& m);

}  // namespace orvane_py::patches
