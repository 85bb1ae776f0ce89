#pragma once

// The far-field sweep from Python: its option setter and the reading dictionary, which the nearby-track
// search shares.

#include <string_view>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/bench/nearby/far_field.hpp"

namespace orvane_py::bench::far_field {

namespace py = pybind11;
namespace nb = orvane_core::bench::nearby;

// One key of the sweep's options: the value's conversion error unchanged, ValueError "unknown wide_among
// {} (expected matching|all)" or "unknown option {}" otherwise, and the options then as they were.
void set_option(nb::FarFieldOptions& options, std::string_view key, py::handle value);

// A reading as the dictionary its keys are listed in (the candidate dictionary's keys with "w" added).
py::dict reading_dict(const nb::FarFieldReading& reading);

void add_far_field_sweep(py::module_& m);

}  // namespace orvane_py::bench::far_field
