#pragma once

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_progress/counter.hpp"

namespace orvane_py {

// The Python ProgressCounter: one shared reference to a counter cell that kernels bump.
struct ProgressCounter {
  orvane_progress::CounterCell cell = orvane_progress::make_counter_cell();
};

// Creates the class type on `m` (its __module__ is "orvane") and lists it in __all__.
void add_progress_counter_class(pybind11::module_& m);

// The `progress` keyword of a kernel: None gives no cell, a ProgressCounter gives a new reference to
// its cell, anything else raises TypeError naming `progress`.
orvane_progress::CounterCell progress_cell_argument(const pybind11::handle& progress);

}  // namespace orvane_py
