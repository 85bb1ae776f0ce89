#pragma once

// The nearby-track search from Python.

#include <string_view>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/bench/nearby/candidate.hpp"
#include "orvane_core/bench/nearby/records.hpp"

namespace orvane_py::bench::nearby_tracks {

namespace py = pybind11;
namespace nb = orvane_core::bench::nearby;

// The matching source a name of the "sources" option stands for; ValueError for the far-field names
// and for a name of no source.
nb::NearbySource matching_source(std::string_view name);
// The stage record of one source report, its source written as `source`.
py::dict result_dict(const nb::SourceReport& report, const char* source);

void add_find_nearby_tracks(py::module_& m);

}  // namespace orvane_py::bench::nearby_tracks
