#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_core/patch/cloud/oriented_patch.hpp"

namespace orvane_core::patch::normal_refine {

using cloud::OrientedPatch;
using orvane_core_base::geometry::Vec3;

// At most k view positions (ascending indexes into `dirs`, the unit directions from the patch centre to the
// cameras) that pin the normal best, from geometry alone: the view facing the surfel most squarely (the
// later one on a tie), then greedily the view that most raises the determinant of the 2 × 2 information
// matrix of the two tilt angles. A view with n·d ≤ 0 is never picked, so fewer than k may come back. All
// positions, in order, when k = 0, k ≥ dirs.size(), the patch is at infinity or no view faces it.
std::vector<std::size_t> select_refine_subset(const OrientedPatch& patch, std::span<const Vec3> dirs,
                                              std::uint32_t k);

}  // namespace orvane_core::patch::normal_refine
