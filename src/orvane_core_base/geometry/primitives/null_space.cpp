/*
 * Reduces a copy of the rows to echelon form, sets one free unknown to 1, solves the pivot
 * unknowns by back substitution and scales the result to unit length. Input is checked before
 * elimination and the result after it, since finite rows can still overflow on the way.
 */
#include "orvane_core_base/geometry/primitives/null_space.hpp"

#include <cmath>
#include <utility>

namespace orvane_core_base::geometry {

std::optional<std::array<double, 9>> null9_from_8rows(const Rows8x9& rows) {
  Rows8x9 m = rows;
  for (const auto& row : m)
    for (double v : row)
      if (!std::isfinite(v)) return std::nullopt;

  // Rows are swapped by their pointers; every entry takes the same subtractions in the same order.
  std::array<double*, 8> r8{};
  for (int r = 0; r < 8; ++r) r8[r] = m[r].data();
  std::array<int, 8> pivot_col{};
  int pivots = 0;
  for (int i = 0; pivots < 8 && i < 9; ++i) {
    const int a = pivots;
    int best = a;
    double best_abs = std::abs(r8[a][i]);
    for (int r = a + 1; r < 8; ++r) {
      const double v = std::abs(r8[r][i]);
      if (v > best_abs) {
        best = r;
        best_abs = v;
      }
    }
    // A column with nothing left to eliminate gets no pivot and stays free; the same row then
    // tries the next column.
    if (!(best_abs > 0.0)) continue;
    std::swap(r8[a], r8[best]);
    const double* pivot = r8[a];
    for (int r = a + 1; r < 8; ++r) {
      double* row = r8[r];
      const double f = row[i] / pivot[i];
      if (f == 0.0) continue;
      row[i] = 0.0;
      for (int j = i + 1; j < 9; ++j) row[j] -= pivot[j] * f;
    }
    pivot_col[a] = i;
    ++pivots;
  }
  if (pivots == 0) return std::nullopt;

  std::array<bool, 9> is_pivot{};
  for (int k = 0; k < pivots; ++k) is_pivot[pivot_col[k]] = true;
  // Eight pivots in columns 0 to 7 leave 8 free; if column 0 is all zero, the pivots are 1 to 8
  // and the search ends at 0.
  int free_col = 8;
  while (is_pivot[free_col]) --free_col;  // at most eight pivots, so this stops at a free column

  std::array<double, 9> x{};
  x[free_col] = 1.0;
  // Goes from the last pivot up, because each unknown depends on those to its right.
  for (int k = pivots - 1; k >= 0; --k) {
    const int c = pivot_col[k];
    double sum = 0.0;
    for (int j = c + 1; j < 9; ++j) sum += r8[k][j] * x[j];
    x[c] = -sum / r8[k][c];
  }

  double n2 = 0.0;
  for (double v : x) n2 += v * v;
  const double n = std::sqrt(n2);
  if (n == 0.0 || !std::isfinite(n)) return std::nullopt;
  for (double& v : x) {
    v /= n;
    if (!std::isfinite(v)) return std::nullopt;
  }
  return x;
}

}  // namespace orvane_core_base::geometry
