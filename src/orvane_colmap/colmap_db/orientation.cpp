/*
 * Turns the parts of a two-view geometry round when its two images change places, using plain
 * arithmetic on row-major 3×3 matrices and quaternions in w, x, y, z order. The functions keep no
 * state.
 */
#include "orvane_colmap/colmap_db/orientation.hpp"

#include <cmath>

namespace orvane_colmap::colmap_db {

std::array<double, 9> transposed(const std::array<double, 9>& m) {
  return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

// Divides the adjugate by the determinant. For diag(2, 4, 8), c00 is 32 and det is 64, so the
// first entry is 0.5.
std::optional<std::array<double, 9>> inverted(const std::array<double, 9>& m) {
  const double c00 = m[4] * m[8] - m[5] * m[7];
  const double c01 = m[5] * m[6] - m[3] * m[8];
  const double c02 = m[3] * m[7] - m[4] * m[6];
  const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
  // NaN differs from 0.0 and so passes the first test; isfinite catches it, along with infinities.
  if (!(det != 0.0) || !std::isfinite(det)) return std::nullopt;
  const double s = 1.0 / det;
  return std::array<double, 9>{c00 * s, (m[2] * m[7] - m[1] * m[8]) * s, (m[1] * m[5] - m[2] * m[4]) * s,
                               c01 * s, (m[0] * m[8] - m[2] * m[6]) * s, (m[2] * m[3] - m[0] * m[5]) * s,
                               c02 * s, (m[1] * m[6] - m[0] * m[7]) * s, (m[0] * m[4] - m[1] * m[3]) * s};
}

// The conjugate is the inverse rotation; the length of q is kept, not normalised.
void invert_rotation(std::array<double, 4>& q) {
  q[1] = -q[1];
  q[2] = -q[2];
  q[3] = -q[3];
}

void invert_pose(std::array<double, 4>& q, std::array<double, 3>& t) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // A zero quaternion is treated as no rotation, so that nothing is divided by zero; t is then
  // only negated.
  const double w = n > 0 ? q[0] / n : 1, x = n > 0 ? q[1] / n : 0, y = n > 0 ? q[2] / n : 0,
               z = n > 0 ? q[3] / n : 0;
  const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                       2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                       2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
  // A copy is needed because the loop overwrites t while all three old components are still in
  // use.
  const std::array<double, 3> u = t;
  // Reads column i of r, which is row i of its transpose.
  for (int i = 0; i < 3; ++i) t[i] = -(r[0 * 3 + i] * u[0] + r[1 * 3 + i] * u[1] + r[2 * 3 + i] * u[2]);
  invert_rotation(q);
}

}  // namespace orvane_colmap::colmap_db
