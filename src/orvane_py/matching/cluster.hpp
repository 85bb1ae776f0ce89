#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::matching::cluster {

// The descriptor corpus argument "descriptors": a 2-D uint8 array of width 128 (TypeError for the
// wrong type, dtype or dimensions, ValueError for another width).
pybind11::array extract_corpus(pybind11::handle obj);

// Adds the cluster matching functions to orvane.matching.
void register_cluster(pybind11::module_& m);

// Adds refine_cluster_patches to orvane.matching (the last of the cluster functions).
void register_refine_cluster_patches(pybind11::module_& m);

}  // namespace orvane_py::matching::cluster
