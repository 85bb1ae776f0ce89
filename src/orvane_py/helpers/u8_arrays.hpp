#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::helpers {

// A descriptor argument as a 2-D uint8 NumPy array (any layout, nothing converted); otherwise TypeError
// "<name> must be a uint8 array, got <dtype name>", "?" when the object has no readable dtype name.
pybind11::array extract_u8_2d(pybind11::handle obj, const char* name);

// A 1-D uint32 NumPy array (subclasses and read-only arrays included, nothing converted); otherwise
// TypeError "<name> must be a 1-D uint32 array, got <dtype name>", "?" when it has no dtype name.
pybind11::array extract_u32_1d(pybind11::handle obj, const char* name);

}  // namespace orvane_py::helpers
