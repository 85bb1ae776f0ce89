#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_core::camera::refit_intrinsics {
struct CameraIntrinsicsRefit;
}

namespace orvane_py::geometry {

// The report dict of a camera refit, keys in their fixed order; also the camera switch's report.
pybind11::dict refit_report_to_py(const orvane_core::camera::refit_intrinsics::CameraIntrinsicsRefit& refit);

}  // namespace orvane_py::geometry
