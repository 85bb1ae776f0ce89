/*
 * Diagonalises the matrix by zeroing one off-diagonal pair at a time and applying the same
 * rotations to the identity, whose columns become the eigenvectors. The pairs come out unsorted,
 * and ascending_order gives indexes into them instead of moving them.
 */
#include "orvane_core/reconstruction/triangulation/symmetric_eigen.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace orvane_core::reconstruction::triangulation {

SymmetricEigen3 symmetric_eigen3(const Mat3& m) {
  double a[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i][j] = i <= j ? m[i][j] : m[j][i];
  double v[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // columns are eigenvectors

  double frob2 = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) frob2 += a[i][j] * a[i][j];
  const double threshold = std::numeric_limits<double>::epsilon() * std::sqrt(frob2);

  // Quadratic convergence reaches the threshold within a handful of sweeps; the bound only guards
  // against a loop on non-finite input.
  constexpr int kMaxSweeps = 100;
  constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (const auto& pq : kPairs) {
      const int p = pq[0], q = pq[1];
      const double apq = a[p][q];
      // The negated comparison also skips NaN. Non-finite input makes the threshold non-finite, so
      // no pair rotates and the first sweep ends the loop.
      if (!(std::abs(apq) > threshold)) continue;
      rotated = true;
      const double theta = (a[q][q] - a[p][p]) / (2.0 * apq);
      double t;
      // Squaring so large a theta could overflow, and there t is 1 / (2 theta) to double
      // precision.
      if (std::abs(theta) > 1e150) {
        t = 0.5 / theta;
      } else {
        // Takes the smaller root, so |t| is at most 1. Equal diagonals of 2 with apq = 1 give
        // theta = 0 and t = 1, hence values 1 and 3.
        t = (theta >= 0.0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
      }
      const double c = 1.0 / std::sqrt(t * t + 1.0);
      const double s = t * c;
      // Since s * tau = 1 - c, the updates below equal the usual c and s products, written as
      // corrections to the old entries.
      const double tau = s / (1.0 + c);
      a[p][p] -= t * apq;
      a[q][q] += t * apq;
      a[p][q] = a[q][p] = 0.0;
      const int r = 3 - p - q;
      const double arp = a[r][p], arq = a[r][q];
      a[r][p] = a[p][r] = arp - s * (arq + arp * tau);
      a[r][q] = a[q][r] = arq + s * (arp - arq * tau);
      for (int k = 0; k < 3; ++k) {
        const double g = v[k][p], h = v[k][q];
        v[k][p] = g - s * (h + g * tau);
        v[k][q] = h + s * (g - h * tau);
      }
    }
    if (!rotated) break;
  }

  SymmetricEigen3 out;
  for (int k = 0; k < 3; ++k) {
    out.values[k] = a[k][k];
    out.vectors[k] = {v[0][k], v[1][k], v[2][k]};
  }
  return out;
}

std::array<int, 3> ascending_order(const Vec3& values) {
  std::array<int, 3> order{0, 1, 2};
  if (values[order[0]] > values[order[1]]) std::swap(order[0], order[1]);
  // Insert the third by strict comparisons.
  if (values[order[2]] < values[order[1]]) {
    // For {3, 1, 2} the order goes from {1, 0, 2} to {1, 2, 0}.
    std::swap(order[1], order[2]);
    if (values[order[1]] < values[order[0]]) std::swap(order[0], order[1]);
  }
  return order;
}

}  // namespace orvane_core::reconstruction::triangulation
