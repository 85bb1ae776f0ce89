#include "orvane_core/geometry/bundle_adjust/dense_cholesky.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvane_core/geometry/bundle_adjust/dense_lu.hpp"
#include "orvane_core/geometry/bundle_adjust/pool_range.hpp"
#include "orvane_core/geometry/bundle_adjust/row_lanes.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::geometry::bundle_adjust {

namespace simd = orvane_core_base::numeric::simd;

namespace {

using row_lanes::sub_scaled;

using row_lanes::load4;
using row_lanes::store4;
using row_lanes::V4;

// Pivots per panel: the width only groups the work.
constexpr std::size_t kPanel = 16;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// Row i from its diagonal on, through the pivots [k0, k1) above it, in pivot order. Each stretch of the
// row stays in registers through every pivot whose multiplier is not zero, instead of being loaded and
// stored once per pivot: every entry still receives the same subtractions in the same order.
[[gnu::always_inline]] inline void update_row(double* a, std::size_t n, std::size_t k0, std::size_t k1,
                                              std::size_t i) {
  double* row = &a[i * n];
  const double* pivots[kPanel];
  double fs[kPanel];
  std::size_t m = 0;
  for (std::size_t k = k0; k < k1; ++k) {
    const double f = a[k * n + i];
    if (f == 0.0) continue;
    pivots[m] = &a[k * n];
    fs[m++] = f;
  }
  if (m == 0) return;
  std::size_t c = i;
  for (; c + 16 <= n; c += 16) {
    V4 r0 = load4(row + c), r1 = load4(row + c + 4), r2 = load4(row + c + 8), r3 = load4(row + c + 12);
    for (std::size_t q = 0; q < m; ++q) {
      const V4 fv = {fs[q], fs[q], fs[q], fs[q]};
      const double* p = pivots[q] + c;
      r0 = r0 - fv * load4(p);
      r1 = r1 - fv * load4(p + 4);
      r2 = r2 - fv * load4(p + 8);
      r3 = r3 - fv * load4(p + 12);
    }
    store4(row + c, r0);
    store4(row + c + 4, r1);
    store4(row + c + 8, r2);
    store4(row + c + 12, r3);
  }
  for (; c + 8 <= n; c += 8) {
    V4 r0 = load4(row + c), r1 = load4(row + c + 4);
    for (std::size_t q = 0; q < m; ++q) {
      const V4 fv = {fs[q], fs[q], fs[q], fs[q]};
      r0 = r0 - fv * load4(pivots[q] + c);
      r1 = r1 - fv * load4(pivots[q] + c + 4);
    }
    store4(row + c, r0);
    store4(row + c + 4, r1);
  }
  for (; c + 4 <= n; c += 4) {
    V4 r0 = load4(row + c);
    for (std::size_t q = 0; q < m; ++q) {
      const V4 fv = {fs[q], fs[q], fs[q], fs[q]};
      r0 = r0 - fv * load4(pivots[q] + c);
    }
    store4(row + c, r0);
  }
  for (; c < n; ++c) {
    double r = row[c];
    for (std::size_t q = 0; q < m; ++q) r -= fs[q] * pivots[q][c];
    row[c] = r;
  }
}
#pragma GCC diagnostic pop

// Pivots [k0, k1): each row of the panel takes the subtractions of the panel's earlier rows of R in one
// pass, in pivot order (the order they would arrive in one pivot at a time), then becomes a row of R.
[[gnu::always_inline]] inline bool panel_body(double* a, std::size_t n, std::size_t k0, std::size_t k1) {
  for (std::size_t k = k0; k < k1; ++k) {
    if (k > k0) update_row(a, n, k0, k, k);
    double* row = &a[k * n];
    const double d = row[k];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    const double r = std::sqrt(d);
    row[k] = r;
    for (std::size_t c = k + 1; c < n; ++c) row[c] /= r;
  }
  return true;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// Rows i and i + 1 together, when the same pivots have non-zero multipliers for both: each stretch of
// a pivot row is loaded once for the two rows. Every entry receives the same subtractions in the same
// order as update_row gives it. False (nothing done) when the pivots differ.
[[gnu::always_inline]] inline bool update_row_pair(double* a, std::size_t n, std::size_t k0, std::size_t k1,
                                                   std::size_t i) {
  const double* pivots[kPanel];
  double fs[kPanel], gs[kPanel];
  std::size_t m = 0;
  for (std::size_t k = k0; k < k1; ++k) {
    const double f = a[k * n + i], g = a[k * n + i + 1];
    if ((f == 0.0) != (g == 0.0)) return false;
    if (f == 0.0) continue;
    pivots[m] = &a[k * n];
    fs[m] = f;
    gs[m++] = g;
  }
  if (m == 0) return true;
  double* row = &a[i * n];
  double* next = &a[(i + 1) * n];
  {
    double r = row[i];
    for (std::size_t q = 0; q < m; ++q) r -= fs[q] * pivots[q][i];
    row[i] = r;
  }
  std::size_t c = i + 1;
  // Sixteen columns of both rows: eight independent chains of subtractions.
  for (; c + 16 <= n; c += 16) {
    V4 r0 = load4(row + c), r1 = load4(row + c + 4), r2 = load4(row + c + 8), r3 = load4(row + c + 12);
    V4 s0 = load4(next + c), s1 = load4(next + c + 4), s2 = load4(next + c + 8), s3 = load4(next + c + 12);
    for (std::size_t q = 0; q < m; ++q) {
      const V4 fv = {fs[q], fs[q], fs[q], fs[q]}, gv = {gs[q], gs[q], gs[q], gs[q]};
      const double* p = pivots[q] + c;
      const V4 p0 = load4(p), p1 = load4(p + 4), p2 = load4(p + 8), p3 = load4(p + 12);
      r0 = r0 - fv * p0;
      r1 = r1 - fv * p1;
      r2 = r2 - fv * p2;
      r3 = r3 - fv * p3;
      s0 = s0 - gv * p0;
      s1 = s1 - gv * p1;
      s2 = s2 - gv * p2;
      s3 = s3 - gv * p3;
    }
    store4(row + c, r0);
    store4(row + c + 4, r1);
    store4(row + c + 8, r2);
    store4(row + c + 12, r3);
    store4(next + c, s0);
    store4(next + c + 4, s1);
    store4(next + c + 8, s2);
    store4(next + c + 12, s3);
  }
  for (; c + 8 <= n; c += 8) {
    V4 r0 = load4(row + c), r1 = load4(row + c + 4), s0 = load4(next + c), s1 = load4(next + c + 4);
    for (std::size_t q = 0; q < m; ++q) {
      const V4 fv = {fs[q], fs[q], fs[q], fs[q]}, gv = {gs[q], gs[q], gs[q], gs[q]};
      const V4 p0 = load4(pivots[q] + c), p1 = load4(pivots[q] + c + 4);
      r0 = r0 - fv * p0;
      r1 = r1 - fv * p1;
      s0 = s0 - gv * p0;
      s1 = s1 - gv * p1;
    }
    store4(row + c, r0);
    store4(row + c + 4, r1);
    store4(next + c, s0);
    store4(next + c + 4, s1);
  }
  for (; c + 4 <= n; c += 4) {
    V4 r0 = load4(row + c), s0 = load4(next + c);
    for (std::size_t q = 0; q < m; ++q) {
      const V4 fv = {fs[q], fs[q], fs[q], fs[q]}, gv = {gs[q], gs[q], gs[q], gs[q]};
      const V4 p0 = load4(pivots[q] + c);
      r0 = r0 - fv * p0;
      s0 = s0 - gv * p0;
    }
    store4(row + c, r0);
    store4(next + c, s0);
  }
  for (; c < n; ++c) {
    double r = row[c], t = next[c];
    for (std::size_t q = 0; q < m; ++q) {
      r -= fs[q] * pivots[q][c];
      t -= gs[q] * pivots[q][c];
    }
    row[c] = r;
    next[c] = t;
  }
  return true;
}
#pragma GCC diagnostic pop

[[gnu::always_inline]] inline void rows_body(double* a, std::size_t n, std::size_t k0, std::size_t k1,
                                             std::size_t r0, std::size_t r1) {
  std::size_t i = r0;
  for (; i + 2 <= r1; i += 2)
    if (!update_row_pair(a, n, k0, k1, i)) {
      update_row(a, n, k0, k1, i);
      update_row(a, n, k0, k1, i + 1);
    }
  if (i < r1) update_row(a, n, k0, k1, i);
}

// Rᵀ·y = b forward, row by row of R, then R·x = y backward.
[[gnu::always_inline]] inline void substitute_body(const double* a, double* b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const double* row = &a[k * n];
    const double y = b[k] / row[k];
    b[k] = y;
    if (y != 0.0) sub_scaled(b + k + 1, row + k + 1, y, n - k - 1);
  }
  for (std::size_t k = n; k-- > 0;) {
    const double* row = &a[k * n];
    double s = b[k];
    for (std::size_t c = k + 1; c < n; ++c) s -= row[c] * b[c];
    b[k] = s / row[k];
  }
}

struct Kernels {
  bool (*panel)(double*, std::size_t, std::size_t, std::size_t);
  void (*rows)(double*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);
  void (*substitute)(const double*, double*, std::size_t);
};

bool panel_base(double* a, std::size_t n, std::size_t k0, std::size_t k1) { return panel_body(a, n, k0, k1); }
void rows_base(double* a, std::size_t n, std::size_t k0, std::size_t k1, std::size_t r0, std::size_t r1) {
  rows_body(a, n, k0, k1, r0, r1);
}
void substitute_base(const double* a, double* b, std::size_t n) { substitute_body(a, b, n); }
__attribute__((target("avx2"))) bool panel_avx2(double* a, std::size_t n, std::size_t k0, std::size_t k1) {
  return panel_body(a, n, k0, k1);
}
__attribute__((target("avx2"))) void rows_avx2(double* a, std::size_t n, std::size_t k0, std::size_t k1,
                                               std::size_t r0, std::size_t r1) {
  rows_body(a, n, k0, k1, r0, r1);
}
__attribute__((target("avx2"))) void substitute_avx2(const double* a, double* b, std::size_t n) {
  substitute_body(a, b, n);
}

const Kernels& kernels() {
  static const Kernels base{panel_base, rows_base, substitute_base};
  static const Kernels avx2{panel_avx2, rows_avx2, substitute_avx2};
  return simd::cpu_has_avx2() ? avx2 : base;
}

constexpr std::size_t kRowGrain = 8;
// Trailing updates smaller than this many multiply-adds stay on the calling thread: below it a region
// saves no time beside the panel's own work, and between regions the pool's workers only spin.
constexpr std::size_t kParallelWork = std::size_t{1} << 18;

}  // namespace

bool cholesky_solve_in_place(double* a, double* b, std::size_t n, bool parallel) {
  const Kernels& kern = kernels();
  for (std::size_t k0 = 0; k0 < n; k0 += kPanel) {
    const std::size_t k1 = std::min(n, k0 + kPanel);
    if (!kern.panel(a, n, k0, k1)) return false;
    const std::size_t rest = n - k1;
    if (rest == 0) break;
    for_each_range(parallel && (k1 - k0) * rest * rest / 2 >= kParallelWork, rest, kRowGrain,
                   [&](std::size_t lo, std::size_t hi) { kern.rows(a, n, k0, k1, k1 + lo, k1 + hi); });
  }
  kern.substitute(a, b, n);
  return true;
}

bool symmetric_solve_in_place(double* a, double* b, std::size_t n, bool parallel, double* diag, double* b_copy) {
  for (std::size_t k = 0; k < n; ++k) diag[k] = a[k * n + k];
  std::copy(b, b + n, b_copy);
  if (cholesky_solve_in_place(a, b, n, parallel)) return true;
  // The factorisation wrote only the upper triangle and the diagonal.
  for_each_range(parallel && n >= 512, n, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t x = lo; x < hi; ++x) {
      for (std::size_t y = x + 1; y < n; ++y) a[x * n + y] = a[y * n + x];
      a[x * n + x] = diag[x];
    }
  });
  std::copy(b_copy, b_copy + n, b);
  return lu_solve_blocked(a, b, n, parallel);
}

}  // namespace orvane_core::geometry::bundle_adjust
