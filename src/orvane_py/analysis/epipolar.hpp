#pragma once

// epipolar_curves: the epipolar curves in image 2 of pixels of image 1.

#include "orvane_py/helpers/pybind.hpp"

#include <span>
#include <vector>

#include "orvane_core/camera/camera_types.hpp"

namespace orvane_py::analysis::epipolar {

// One new (K, 2) float64 array per curve, in order; a curve without points gives shape (0, 2).
pybind11::list curves_to_py(std::span<const std::vector<orvane_core::camera::Vec2>> curves);

// Adds epipolar_curves (the body epipolar_curves_py) to the module.
void add_epipolar_curves(pybind11::module_& m);

}  // namespace orvane_py::analysis::epipolar
