#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::matching::batch {

// Adds match_image_pairs_batch_py to orvane.matching.
void register_batch(pybind11::module_& m);

}  // namespace orvane_py::matching::batch
