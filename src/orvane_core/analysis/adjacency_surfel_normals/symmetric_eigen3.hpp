#pragma once

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// The two symmetric 3×3 eigen solves of the surfel fit, written out for that one size, so that a point's
// solve is a few dozen inlined operations instead of the general solver's loops over dynamic sizes. Each
// takes the floating-point steps of Eigen's SelfAdjointEigenSolver<Matrix3d> in the same order
// (computeDirect for the closed form, compute for the iterative solve), so the answers are the same bit
// for bit, and computes only what the fit reads. A matrix whose scaled entries are not all finite is
// handed to the library itself.
namespace orvane_core::analysis::adjacency_surfel_normals {

using orvane_core_base::geometry::Vec3;

// A symmetric matrix by its lower triangle, every entry finite.
struct Symmetric3 {
  double a00, a10, a20, a11, a21, a22;
};

// The closed form's eigenvector of the smallest eigenvalue; false when any eigenvector the library
// returns would not be finite.
bool closed_form_normal(const Symmetric3& m, Vec3& normal);

// closed_form_normal of four matrices side by side, the same answers; ok[i] is lane i's return value.
void closed_form_normal4(const Symmetric3 (&m)[4], Vec3 (&normal)[4], bool (&ok)[4]);

// The iterative solve: the eigenvector of the smallest eigenvalue and the two larger eigenvalues
// (ascending); false when the library's solve would not converge or give a non-finite eigenvector.
struct IterativeEigen {
  Vec3 normal;
  double lambda1 = 0.0, lambda2 = 0.0;
};
bool iterative_eigen(const Symmetric3& m, IterativeEigen& out);

// iterative_eigen of four matrices side by side, the same answers; ok[i] is lane i's return value. On
// a processor with AVX2 the four solves run in the lanes of one register, the steps of each lane
// unchanged, so that their divisions and roots overlap instead of waiting on one another.
void iterative_eigen4(const Symmetric3 (&m)[4], IterativeEigen (&out)[4], bool (&ok)[4]);

}  // namespace orvane_core::analysis::adjacency_surfel_normals
