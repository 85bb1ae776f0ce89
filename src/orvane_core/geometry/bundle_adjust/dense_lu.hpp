#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace orvane_core::geometry::bundle_adjust {

// Solves a·x = b in place (a row-major n×n, destroyed; b becomes x) by LU with partial pivoting, the
// first largest magnitude on ties. False when a pivot is exactly zero or not finite: the matrix counts
// as singular.
inline bool lu_solve_in_place(std::vector<double>& a, std::vector<double>& b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    double best = std::fabs(a[k * n + k]);
    for (std::size_t r = k + 1; r < n; ++r) {
      const double v = std::fabs(a[r * n + k]);
      if (v > best) {
        best = v;
        pivot = r;
      }
    }
    if (!(best > 0.0) || !std::isfinite(best)) return false;
    if (pivot != k) {
      for (std::size_t c = 0; c < n; ++c) std::swap(a[pivot * n + c], a[k * n + c]);
      std::swap(b[pivot], b[k]);
    }
    const double* rowk = &a[k * n];
    const double inv = 1.0 / rowk[k];
    for (std::size_t r = k + 1; r < n; ++r) {
      double* row = &a[r * n];
      const double f = row[k] * inv;
      if (f == 0.0) continue;
      row[k] = 0.0;
      for (std::size_t c = k + 1; c < n; ++c) row[c] -= f * rowk[c];
      b[r] -= f * b[k];
    }
  }
  for (std::size_t k = n; k-- > 0;) {
    double s = b[k];
    const double* row = &a[k * n];
    for (std::size_t c = k + 1; c < n; ++c) s -= row[c] * b[c];
    b[k] = s / row[k];
  }
  return true;
}

}  // namespace orvane_core::geometry::bundle_adjust
