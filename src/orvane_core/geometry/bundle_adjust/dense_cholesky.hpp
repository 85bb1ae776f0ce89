#pragma once

#include <cstddef>

// The Cholesky factorisation of the reduced camera system, which is symmetric and, once damped, positive
// definite: half the work of an LU. An AVX2 and a baseline form, chosen once per process, give the same
// bits.
namespace orvane_core::geometry::bundle_adjust {

// Solves a·x = b in place for a symmetric a (row-major n×n, only the upper triangle read, destroyed; b
// becomes x) by a = Rᵀ·R. False, with a and b in an unspecified state, when a pivot is not positive
// and finite: the matrix is not numerically positive definite. The pivots are taken in panels of a
// fixed width and, with `parallel`, the rows below each panel are updated on the pool; every entry
// receives the same operations in the same order either way, so the bits depend on neither.
bool cholesky_solve_in_place(double* a, double* b, std::size_t n, bool parallel);

// Solves a·x = b in place for a symmetric a held in both triangles (destroyed; b becomes x): by
// Cholesky on the upper triangle, and, when that finds a not positive definite, by LU with partial
// pivoting on a restored from its lower triangle. False only when the LU finds a singular. `diag` and
// `b_copy` are scratch of n entries each.
bool symmetric_solve_in_place(double* a, double* b, std::size_t n, bool parallel, double* diag, double* b_copy);

}  // namespace orvane_core::geometry::bundle_adjust
