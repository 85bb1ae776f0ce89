#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

namespace orvane_core_base::numeric {

template <std::size_t N>
using SquareMatrix = std::array<std::array<double, N>, N>;

// Solves a·x = b by LU decomposition with partial pivoting (largest magnitude in the column, the
// first on ties). Nothing when a pivot is exactly zero or not finite, or when the solution is not
// finite: the matrix counts as singular rather than yielding infinities.
template <std::size_t N>
std::optional<std::array<double, N>> lu_solve(SquareMatrix<N> a, std::array<double, N> b) {
  for (std::size_t k = 0; k < N; ++k) {
    std::size_t pivot = k;
    double best = std::fabs(a[k][k]);
    for (std::size_t r = k + 1; r < N; ++r) {
      const double v = std::fabs(a[r][k]);
      if (v > best) {
        best = v;
        pivot = r;
      }
    }
    if (!(best > 0.0) || !std::isfinite(best)) return std::nullopt;
    if (pivot != k) {
      std::swap(a[pivot], a[k]);
      std::swap(b[pivot], b[k]);
    }
    for (std::size_t r = k + 1; r < N; ++r) {
      const double f = a[r][k] / a[k][k];
      a[r][k] = 0.0;
      for (std::size_t c = k + 1; c < N; ++c) a[r][c] -= f * a[k][c];
      b[r] -= f * b[k];
    }
  }
  std::array<double, N> x{};
  for (std::size_t i = N; i-- > 0;) {
    double s = b[i];
    for (std::size_t c = i + 1; c < N; ++c) s -= a[i][c] * x[c];
    x[i] = s / a[i][i];
    if (!std::isfinite(x[i])) return std::nullopt;
  }
  return x;
}

}  // namespace orvane_core_base::numeric
