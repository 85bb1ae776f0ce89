#pragma once

// The class ObservationCoverage: per-image occupancy grids over observation footprints.

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::analysis::observation_coverage {

// Adds the class ObservationCoverage to the module.
void add_observation_coverage_class(pybind11::module_& m);

}  // namespace orvane_py::analysis::observation_coverage
