#pragma once

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_sift_format/sift_layout.hpp"

namespace orvane_py::io {

// The compression level of .sift saves when none is given.
inline constexpr int kDefaultSiftLevel = 5;

// The feature dictionary as a record owning copies of its arrays; checks types only (the writer checks
// shapes). `content_hash` is never read.
orvane_sift_format::SiftData sift_data_from_dict(const pybind11::dict& data);

// The feature dictionary of a record; the arrays take over the record's buffers.
pybind11::dict sift_data_to_py(orvane_sift_format::SiftData&& data);

// feature_tool_metadata, metadata and content_hash only.
pybind11::dict sift_records_to_py(const orvane_sift_format::SiftRecords& records);

}  // namespace orvane_py::io
