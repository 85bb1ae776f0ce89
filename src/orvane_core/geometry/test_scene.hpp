/*
 * Every value comes from one seeded generator through uniform, so a scene repeats for the same
 * seed and the same sequence of calls. Adding, removing or reordering a draw changes each value
 * that follows. The free functions are plain vector arithmetic and touch no stream.
 */
#pragma once

// Synthetic scenes for the estimator tests: a seeded stream, random rotations and points in front of a
// camera looking along −Z.

#include <array>
#include <cmath>
#include <cstdint>

#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::geometry::test {

using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

struct Stream {
  orvane_core_base::numeric::SplitMix64 rng;
  explicit Stream(std::uint64_t seed) : rng(seed) {}
  double uniform(double lo, double hi) {
    // The shift leaves 53 bits, which a double holds exactly, and the scale maps them into [0, 1).
    // With lo = −1, hi = 1, half of 2^53 gives −1 + 2 · 0.5 = 0.
    return lo + (hi - lo) * static_cast<double>(rng.next() >> 11) * 0x1.0p-53;
  }
  Vec3 unit() {
    for (;;) {
      const Vec3 v{uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)};
      const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      // Keeping only draws inside the unit ball avoids favouring the cube's corners; the 0.1 floor
      // avoids dividing by a tiny length. Rejected draws still advance the stream.
      if (n > 0.1 && n <= 1.0) return {v[0] / n, v[1] / n, v[2] / n};
    }
  }
  RotQuaternion rotation(double max_angle) {
    return *RotQuaternion::from_axis_angle(unit(), uniform(-max_angle, max_angle));
  }
};

inline Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double length(const Vec3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }
// The argument must not be the zero vector, since the division has no guard.
inline Vec3 unit(const Vec3& a) {
  const double n = length(a);
  return {a[0] / n, a[1] / n, a[2] / n};
}

}  // namespace orvane_core::geometry::test
