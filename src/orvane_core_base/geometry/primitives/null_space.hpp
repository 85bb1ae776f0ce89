#pragma once

#include <array>
#include <optional>

#include "orvane_core_base/numeric/env_switch.hpp"

namespace orvane_core_base::geometry {

// On when ORVANE_FOCAL_VOTE_EIGEN_MINSOLVE is present: the minimal 8×9 solves (four-point homography,
// the focal vote's epipolar fit) then use a symmetric eigen decomposition instead of null9_from_8rows.
inline constinit numeric::EnvSwitch EIGEN_MINSOLVE{"ORVANE_FOCAL_VOTE_EIGEN_MINSOLVE"};

using Rows8x9 = std::array<std::array<double, 9>, 8>;

// The unit null vector of eight rows of nine numbers by Gaussian elimination with partial pivoting,
// its free (highest non-pivot) component positive. Nothing for a zero or non-finite system, or when
// the result is not finite. No heap use.
std::optional<std::array<double, 9>> null9_from_8rows(const Rows8x9& rows);

}  // namespace orvane_core_base::geometry
