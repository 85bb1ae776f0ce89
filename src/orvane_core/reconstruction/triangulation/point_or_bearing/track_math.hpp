/*
 * Inline arithmetic on 3-vectors and 2×3 weights, with two tests of a finite point against a
 * track's rays. The arithmetic helpers check nothing, so callers test for zero lengths and
 * non-finite results themselves. The point tests measure from the camera centres, so they fit a
 * point that has no anchor or inverse depth.
 */
#pragma once

// Small vector helpers shared by the track operations.

#include <cmath>
#include <limits>

#include "orvane_core/reconstruction/triangulation/point_or_bearing/track.hpp"

namespace orvane_core::reconstruction::triangulation::point_or_bearing::track_math {

inline Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 scale(double s, const Vec3& a) { return {s * a[0], s * a[1], s * a[2]}; }
inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline bool finite(const Vec3& a) { return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]); }
inline double row_dot(const Mat2x3& m, int row, const Vec3& v) {
  return m[row][0] * v[0] + m[row][1] * v[1] + m[row][2] * v[2];
}
// Mᵀ·M of a 2×3 matrix.
inline Mat3 gram(const Mat2x3& m) {
  // The result is symmetric and of rank two at most, so one ray's matrix can never be inverted
  // alone; sums over several rays are needed.
  Mat3 g{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) g[i][j] = m[0][i] * m[0][j] + m[1][i] * m[1][j];
  return g;
}
inline Vec3 mul(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Σ|Pᵢ·(X − cᵢ)/|X − cᵢ||², +∞ for a zero or non-finite distance.
inline double plain_point_cost(const Track& track, const Vec3& x) {
  double cost = 0.0;
  for (const Ray& r : track.rays) {
    const Vec3 rel = sub(x, r.center);
    const double dist = std::sqrt(dot(rel, rel));
    // The negated test catches NaN too. A point on a camera centre has no direction from it.
    if (!(dist > 0.0) || !std::isfinite(dist)) return std::numeric_limits<double>::infinity();
    // Only the direction counts: moving x along the same line from one centre leaves that ray's
    // term unchanged.
    const Vec3 unit = scale(1.0 / dist, rel);
    const double a = row_dot(r.projected_weight, 0, unit), b = row_dot(r.projected_weight, 1, unit);
    cost += a * a + b * b;
  }
  return cost;
}

// (X − cᵢ)·dᵢ > 0 along every ray.
inline bool point_in_front(const Track& track, const Vec3& x) {
  // The test is strict, so a point at a right angle to a ray, or on its centre, counts as not in
  // front.
  for (const Ray& r : track.rays)
    if (!(dot(sub(x, r.center), r.direction) > 0.0)) return false;
  return true;
}

}  // namespace orvane_core::reconstruction::triangulation::point_or_bearing::track_math
