#pragma once

#include <array>
#include <optional>

namespace orvane_colmap::colmap_db {

// Re-orienting a two-view geometry for the exchanged image order: F and E transpose, H inverts and the
// relative pose (rotation W, X, Y, Z and translation) inverts.
std::array<double, 9> transposed(const std::array<double, 9>& m);
// Nothing when the matrix is singular or not finite.
std::optional<std::array<double, 9>> inverted(const std::array<double, 9>& m);
// The inverse of x2 = R(q)·x1 + t: q's conjugate and −R(q)ᵀ·t (q is normalised for the rotation).
void invert_pose(std::array<double, 4>& q, std::array<double, 3>& t);
void invert_rotation(std::array<double, 4>& q);

}  // namespace orvane_colmap::colmap_db
