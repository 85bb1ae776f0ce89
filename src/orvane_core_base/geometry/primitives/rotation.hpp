#pragma once

#include <optional>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core_base::geometry {

// The rotation part of the polar decomposition, U·Vᵀ from the SVD of m, negated as a whole when its
// determinant is negative. Nothing when the decomposition fails, m is not finite or the result is not.
std::optional<Mat3> polar_rotation(const Mat3& m);

// The nearest proper rotation U·diag(1, 1, d)·Vᵀ, d the sign of det(U·Vᵀ): a reflection is removed by
// flipping the smallest singular direction. m unchanged when the decomposition fails or m is not finite.
Mat3 orthonormalized(const Mat3& m);

// Rodrigues' formula I + sin θ·K + (1 − cos θ)·K² with K the cross-product matrix of the axis as given
// (not normalised: a non-unit axis gives a non-rotation).
Mat3 axis_angle_to_rotation_matrix(const Vec3& axis, double angle);

struct AxisAngle {
  Vec3 axis{1.0, 0.0, 0.0};  // unit length
  double angle = 0.0;        // radians, in [0, π]
};

// Axis and angle of a rotation matrix; ((1, 0, 0), 0) below 1e-12 rad. Near π the axis is the longest
// column of R + I.
AxisAngle rotation_matrix_to_axis_angle(const Mat3& r);

}  // namespace orvane_core_base::geometry
