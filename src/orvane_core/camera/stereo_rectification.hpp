#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core::camera::rectification {

using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Vec3;
// Row-major 3×4.
using Mat3x4 = std::array<std::array<double, 4>, 3>;

// Rotations that make both image planes parallel with a horizontal baseline, and the rectified
// projections sharing one intrinsic matrix K.
struct StereoRectification {
  Mat3x4 p1;  // K·[I | 0]
  Mat3x4 p2;  // K·[I | (−b, 0, 0)ᵀ], b = |t|
  Mat3 r1;    // first camera frame → first rectified frame
  Mat3 r2;    // second camera frame → second rectified frame
};

// For x2 = R·x1 + t: each camera turned by half the relative rotation, then both by the rotation
// whose first row is the baseline direction. K takes the means of K1's and K2's fx, fy, cx, cy (skew
// dropped). The image size does not enter the result. A zero t gives non-finite values.
StereoRectification compute_stereo_rectification(const Mat3& k1, const Mat3& k2, const Mat3& rotation,
                                                 const Vec3& translation, std::uint32_t width,
                                                 std::uint32_t height);

// The rectified (u′, v′) of `count` pixels (u, v pairs in `pixels`) of one camera, given its inverse
// intrinsic matrix, its rectifying rotation (r1 or r2) and its projection (p1 or p2). `pixels` shorter
// than 2·count is a contract break.
std::vector<double> rectify_points(std::span<const double> pixels, std::size_t count, const Mat3& k_inverse,
                                   const Mat3& rotation, const Mat3x4& projection);

}  // namespace orvane_core::camera::rectification
