#pragma once

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_kdf_format/kdf_input.hpp"

namespace orvane_py::spatial::kdf {

// The `sources` provenance mapping of `write_kdf` as the writer's record; KeyError, TypeError or
// ValueError with the argument's own sentences.
orvane_kdf_format::KdfSiftSources parse_sources(pybind11::handle sources);

// Adds `write_kdf` and `read_kdf` to the submodule, in that order.
void add_write_read(pybind11::module_& m);

}  // namespace orvane_py::spatial::kdf
