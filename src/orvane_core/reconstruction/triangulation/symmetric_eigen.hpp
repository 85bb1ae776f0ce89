#pragma once

#include <array>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core::reconstruction::triangulation {

using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Vec3;

// Eigenpairs of a symmetric 3×3 matrix, in the order the decomposition leaves them (not sorted):
// `values[k]` belongs to the unit column `vectors[k]`.
struct SymmetricEigen3 {
  Vec3 values{};
  Mat3 vectors{};  // vectors[k] is the k-th eigenvector
};

// Cyclic Jacobi rotations until every off-diagonal entry is within the double-precision epsilon of the
// matrix's Frobenius norm. Only the upper triangle of `a` is read.
SymmetricEigen3 symmetric_eigen3(const Mat3& a);

// The permutation that lists the eigenpairs by ascending value: the first two swap only when the first
// is strictly larger, then the third is placed by strict comparisons, so ties keep decomposition order.
std::array<int, 3> ascending_order(const Vec3& values);

}  // namespace orvane_core::reconstruction::triangulation
