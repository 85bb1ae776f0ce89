#pragma once

// The track-at-pixel cascade of orvane.bench: its sources class, the query and the exception it raises.

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::bench::track_at_pixel {

namespace py = pybind11;

// orvane.bench.TrackAtPixelError, a ValueError subclass made on first use and kept for the process.
py::handle error_type();

// TrackAtPixelSources, build_track_at_pixel and TrackAtPixelError, in this order.
void add_track_at_pixel(py::module_& m);

}  // namespace orvane_py::bench::track_at_pixel
