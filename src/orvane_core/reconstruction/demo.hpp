#pragma once

#include <cstddef>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::reconstruction {

// A synthetic scene of n points on a relaxed sphere centred at (0, 0, 1), seen by eight PINHOLE cameras
// on a circle of radius 5 at height 1.5 that look at the origin; each point is observed by two
// neighbouring images with feature index k. The same n always gives the same reconstruction.
ZuvoReconstruction demo(std::size_t n);

}  // namespace orvane_core::reconstruction
