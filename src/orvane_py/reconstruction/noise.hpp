#pragma once

// The reprojection noise of a reconstruction as Python sees it.

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/reconstruction/noise/reprojection_noise.hpp"

namespace orvane_py::reconstruction {

namespace py = pybind11;

// {"sigma_px", "observation_count", "outlier_count", "per_camera_sigma_px" (float64, NaN for a camera
// with nothing counted), "per_camera_observation_count" (int64)}, in that order.
py::dict noise_to_py(const orvane_core::reconstruction::noise::ReprojectionNoise& noise);

}  // namespace orvane_py::reconstruction
