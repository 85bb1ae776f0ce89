#pragma once

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_kdf_format/kdf_verifier.hpp"

namespace orvane_py::spatial::kdf {

// {"features", "trees", "chunks", "descriptor_blocks", "geometry_blocks", "origin_blocks"}, in that order.
pybind11::dict verification_dict(const orvane_kdf_format::KdfVerification& v);

// The `.kdf` functions of the submodule, in their listed order.
void register_kdf(pybind11::module_& m);

}  // namespace orvane_py::spatial::kdf
