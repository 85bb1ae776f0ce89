#pragma once

// The report conversions of the camera-model switch and the outermost keypoints, which bundle adjustment
// reuses.

#include "orvane_py/helpers/pybind.hpp"

#include <optional>

#include "orvane_core/edit/outermost_keypoint/outermost_keypoint.hpp"
#include "orvane_core/edit/switch_camera_model/switch_camera_model.hpp"

namespace orvane_py::reconstruction {

namespace py = pybind11;

py::object reach_to_py(const std::optional<orvane_core::edit::outermost_keypoint::OutermostKeypoint>& k);
py::dict outermost_to_py(const orvane_core::edit::outermost_keypoint::OutermostKeypoints& o);
py::dict summary_to_py(const orvane_core::edit::switch_camera_model::ErrorSummary& s);

}  // namespace orvane_py::reconstruction
