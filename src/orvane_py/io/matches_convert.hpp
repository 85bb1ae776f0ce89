#pragma once

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_matches_format/matches_types.hpp"

namespace orvane_py::io {

// The compression level of .matches saves when none is given.
inline constexpr int kDefaultMatchesLevel = 3;

// The matches dictionary of a record, keys in their fixed order; the arrays take over the record's
// buffers.
pybind11::dict matches_data_to_py(orvane_matches_format::MatchesData&& data);

// The record of a matches dictionary, keys read in their fixed order, each array copied once into a
// buffer of its own (any layout); only types, dtypes and ranks are checked (the writer checks the rest).
// `content_hash` is never read.
orvane_matches_format::MatchesData matches_data_from_dict(const pybind11::dict& data);

}  // namespace orvane_py::io
