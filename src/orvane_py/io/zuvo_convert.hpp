#pragma once

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_zuvo_format/zuvo_records.hpp"

namespace orvane_py::io {

// The reconstruction dictionary as a data record, keys read in a fixed order, first refusal raised.
// With `skip_recompute_depth_stats` false the depth statistics, histograms and normals are placeholders
// for the writer to compute (only whether `normals_xyz` is None is read).
orvane_zuvo_format::ZuvoData parse_zuvo_data_from_dict(const pybind11::dict& data, bool skip_recompute_depth_stats);

// The reconstruction dictionary of a record, every key present; columns are moved into the arrays.
// ValueError with the camera error's sentence for a camera record that makes no camera.
pybind11::dict zuvo_data_to_py(orvane_zuvo_format::ZuvoData&& data);

}  // namespace orvane_py::io
