#pragma once

#include <cstddef>

#include "orvane_core/spherical/photometric_ransac.hpp"
#include "orvane_py/helpers/args.hpp"

namespace orvane_py::patches {

// The RANSAC options in their signature order (inlier_threshold … seed) from slot `first` on; absent
// ones keep their defaults, tile_index_offset is 0.
orvane_core::spherical::photometric_ransac::RansacPhotometricParams ransac_params_from(const helpers::BoundArgs& a,
                                                                                        std::size_t first);

}  // namespace orvane_py::patches
