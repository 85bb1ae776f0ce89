#pragma once

#include <cstddef>

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::spatial {

// ValueError "expected (M, <d>) array, got (M, <width>)" unless the 2-D array has d columns.
void check_dim(const pybind11::array& a, std::size_t d);

// The classes KdTree2d and KdTree3d.
void add_kdtree_classes(pybind11::module_& m);

}  // namespace orvane_py::spatial
