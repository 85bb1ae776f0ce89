/*
 * Reduces a and b together to an upper triangle, then substitutes back from the last row. Both are
 * by-value copies, so elimination can overwrite them.
 */
#include "orvane_core_base/numeric/dense_lu.hpp"

#include <cmath>
#include <utility>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core_base::numeric {

std::optional<std::vector<double>> dense_lu_solve(std::vector<double> a, std::vector<double> b, std::size_t n) {
  ORVANE_CHECK(a.size() == n * n && b.size() == n, "dense_lu_solve needs an n x n matrix and n values");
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
    // The negated test also refuses a NaN on the diagonal, which no v > best can displace.
    if (!(best > 0.0) || !std::isfinite(best)) return std::nullopt;
    if (pivot != k) {
      for (std::size_t c = 0; c < n; ++c) std::swap(a[pivot * n + c], a[k * n + c]);
      std::swap(b[pivot], b[k]);
    }
    const double d = a[k * n + k];
    for (std::size_t r = k + 1; r < n; ++r) {
      const double f = a[r * n + k] / d;
      if (f == 0.0) continue;
      a[r * n + k] = 0.0;
      for (std::size_t c = k + 1; c < n; ++c) a[r * n + c] -= f * a[k * n + c];
      b[r] -= f * b[k];
    }
  }
  std::vector<double> x(n, 0.0);
  // The test precedes the decrement, so the unsigned index runs from n - 1 down to 0 and n = 0
  // skips the loop.
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t c = i + 1; c < n; ++c) s -= a[i * n + c] * x[c];
    x[i] = s / a[i * n + i];
    if (!std::isfinite(x[i])) return std::nullopt;
  }
  return x;
}

}  // namespace orvane_core_base::numeric
