#pragma once

// The reconstruction's rig-and-frame record as the `rig_frame_data` dict, both ways, and a list of
// Python cameras as the file's camera records.

#include <optional>
#include <vector>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_zuvo_format/zuvo_camera.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"

namespace orvane_py::helpers {

// A new dict: rigs_metadata, the three sensor arrays, frames_metadata, the three index arrays.
pybind11::dict rig_frame_data_to_py(const orvane_zuvo_format::RigFrameData& data);

// data["rig_frame_data"] as a record; nothing for a missing key or None; TypeError
// "rig_frame_data must be a dict" for another type; every inner key required, read in order.
std::optional<orvane_zuvo_format::RigFrameData> extract_rig_frame_data(const pybind11::dict& data);

// A list of CameraIntrinsics as file camera records, in order. TypeError "cameras must be a list" or
// "cameras list must contain CameraIntrinsics objects".
std::vector<orvane_zuvo_format::ZuvoCamera> extract_cameras_as_zuvo(pybind11::handle cameras);

}  // namespace orvane_py::helpers
