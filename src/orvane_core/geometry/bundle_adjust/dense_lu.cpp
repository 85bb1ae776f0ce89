#include "orvane_core/geometry/bundle_adjust/dense_lu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "orvane_core/geometry/bundle_adjust/pool_range.hpp"
#include "orvane_core/geometry/bundle_adjust/row_lanes.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::geometry::bundle_adjust {

namespace simd = orvane_core_base::numeric::simd;

namespace {

// The lanes' loads return vectors; they are always inlined.
#pragma GCC diagnostic ignored "-Wpsabi"
using row_lanes::load4;
using row_lanes::store4;
using row_lanes::sub_scaled;
using row_lanes::V4;

// Factorisation panel [k0, k1) of the blocked elimination, with every row below it: each column is
// brought up to date, its first largest pivot swapped in (b with it), and its multipliers stored in
// place of the eliminated entries; only the panel's own columns take the updates here.
[[gnu::always_inline]] inline bool panel_body(double* a, double* b, std::size_t n, std::size_t k0,
                                              std::size_t k1) {
  for (std::size_t k = k0; k < k1; ++k) {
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
      row[k] = f;
      if (f == 0.0) continue;
      sub_scaled(row + k + 1, rowk + k + 1, f, k1 - k - 1);
    }
  }
  return true;
}

// Rows [r0, r1), columns [c0, c1): the panel's eliminations that the panel left out, in pivot order.
// Inside the panel a row takes only the pivots above it.
[[gnu::always_inline]] inline void update_body(double* a, std::size_t n, std::size_t k0, std::size_t k1,
                                               std::size_t r0, std::size_t r1, std::size_t c0,
                                               std::size_t c1) {
  for (std::size_t r = r0; r < r1; ++r) {
    double* row = &a[r * n];
    const std::size_t last = r < k1 ? r : k1;
    for (std::size_t k = k0; k < last; ++k) {
      const double f = row[k];
      if (f == 0.0) continue;
      sub_scaled(row + c0, &a[k * n + c0], f, c1 - c0);
    }
  }
}

// b through the stored multipliers (b was permuted as the rows were), then back through U.
[[gnu::always_inline]] inline void substitute_body(const double* a, double* b, std::size_t n) {
  for (std::size_t r = 1; r < n; ++r) {
    const double* row = &a[r * n];
    double s = b[r];
    for (std::size_t k = 0; k < r; ++k)
      if (row[k] != 0.0) s -= row[k] * b[k];
    b[r] = s;
  }
  for (std::size_t k = n; k-- > 0;) {
    double s = b[k];
    const double* row = &a[k * n];
    for (std::size_t c = k + 1; c < n; ++c) s -= row[c] * b[c];
    b[k] = s / row[k];
  }
}

// d[i] −= (a·x[i] + b·y[i]) + c·z[i] for i in [0, len).
[[gnu::always_inline]] inline void schur_run(double* d, const double* x, const double* y, const double* z,
                                             double a, double b, double c, std::size_t len) {
  const V4 av = {a, a, a, a}, bv = {b, b, b, b}, cv = {c, c, c, c};
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4)
    store4(d + i, load4(d + i) - ((av * load4(x + i) + bv * load4(y + i)) + cv * load4(z + i)));
  for (; i < len; ++i) d[i] -= (a * x[i] + b * y[i]) + c * z[i];
}

constexpr std::size_t kSchurAhead = 2;

// Row-major storage: entry (r, c) at r·n + c.
struct RowMajorAt {
  std::size_t n;
  std::size_t operator()(std::size_t r, std::size_t c) const { return r * n + c; }
};
template <class At>
[[gnu::always_inline]] inline void schur_body(double* s, const At& at, std::span<const std::uint32_t> rows,
                                              const std::uint32_t* first, const double* zx, const double* zy,
                                              const double* zz, const double* wx, const double* wy,
                                              const double* wz, std::span<const SchurSegment> segments) {
  std::size_t g = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::size_t row = rows[r];
    const std::size_t e0 = first[r];
    // Rows ascend, so the segment holding the row's first entry only moves forward.
    while (segments[g].src + segments[g].len <= e0) ++g;
    // A wide matrix's rows are far apart in memory: a later row's lines are fetched while this one
    // is updated (its segments are this row's, or later ones).
    if (r + kSchurAhead < rows.size() && rows[r + kSchurAhead] != rows[r]) {
      const std::size_t ahead = rows[r + kSchurAhead];
      for (std::size_t h = g; h < segments.size(); ++h) {
        __builtin_prefetch(s + at(ahead, segments[h].dst), 1);
        __builtin_prefetch(s + at(ahead, segments[h].dst + segments[h].len - 1), 1);
      }
    }
    const std::size_t skip = e0 - segments[g].src;
    const SchurSegment& head = segments[g];
    schur_run(s + at(row, head.dst + skip), wx + e0, wy + e0, wz + e0, zx[r], zy[r], zz[r], head.len - skip);
    for (std::size_t h = g + 1; h < segments.size(); ++h) {
      const SchurSegment& t = segments[h];
      schur_run(s + at(row, t.dst), wx + t.src, wy + t.src, wz + t.src, zx[r], zy[r], zz[r], t.len);
    }
  }
}

// The same into tiles. A pose row's entries lie at its band's offset plus a per-segment offset (both
// tiles six wide); lens rows take the general offset. Consecutive rows of one image fall in one
// stretch of each tile, which the hardware fetches ahead by itself.
[[gnu::always_inline]] inline void schur_tiled_body(double* s, const TileLayout& lay, std::span<const std::uint32_t> rows,
                                                    const std::uint32_t* first, const double* zx, const double* zy,
                                                    const double* zz, const double* wx, const double* wy,
                                                    const double* wz, std::span<const SchurSegment> segments,
                                                    std::size_t* seg_off) {
  for (std::size_t h = 0; h < segments.size(); ++h) {
    const std::size_t d = segments[h].dst;
    seg_off[h] = d >= lay.lens ? 5 * lay.group_start(d) + d : 0;
  }
  std::size_t g = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::size_t row = rows[r];
    const std::size_t e0 = first[r];
    while (segments[g].src + segments[g].len <= e0) ++g;
    const std::size_t skip = e0 - segments[g].src;
    const SchurSegment& head = segments[g];
    if (row >= lay.lens) {
      const std::size_t ra = lay.group_start(row);
      // Wraps below zero by 6·ra, which every segment's offset (from its column, at least ra) adds back.
      const std::size_t at = lay.band(ra) + 6 * (row - ra) - 6 * ra;
      double* base = s + at;
      schur_run(base + seg_off[g] + skip, wx + e0, wy + e0, wz + e0, zx[r], zy[r], zz[r], head.len - skip);
      for (std::size_t h = g + 1; h < segments.size(); ++h) {
        const SchurSegment& t = segments[h];
        schur_run(base + seg_off[h], wx + t.src, wy + t.src, wz + t.src, zx[r], zy[r], zz[r], t.len);
      }
      continue;
    }
    schur_run(s + lay.offset(row, head.dst + skip), wx + e0, wy + e0, wz + e0, zx[r], zy[r], zz[r],
              head.len - skip);
    for (std::size_t h = g + 1; h < segments.size(); ++h) {
      const SchurSegment& t = segments[h];
      schur_run(s + lay.offset(row, t.dst), wx + t.src, wy + t.src, wz + t.src, zx[r], zy[r], zz[r], t.len);
    }
  }
}

struct LuKernels {
  bool (*panel)(double*, double*, std::size_t, std::size_t, std::size_t);
  void (*update)(double*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t,
                 std::size_t);
  void (*substitute)(const double*, double*, std::size_t);
};

bool panel_base(double* a, double* b, std::size_t n, std::size_t k0, std::size_t k1) {
  return panel_body(a, b, n, k0, k1);
}
void update_base(double* a, std::size_t n, std::size_t k0, std::size_t k1, std::size_t r0, std::size_t r1,
                 std::size_t c0, std::size_t c1) {
  update_body(a, n, k0, k1, r0, r1, c0, c1);
}
void substitute_base(const double* a, double* b, std::size_t n) { substitute_body(a, b, n); }
__attribute__((target("avx2"))) bool panel_avx2(double* a, double* b, std::size_t n, std::size_t k0,
                                                std::size_t k1) {
  return panel_body(a, b, n, k0, k1);
}
__attribute__((target("avx2"))) void update_avx2(double* a, std::size_t n, std::size_t k0, std::size_t k1,
                                                 std::size_t r0, std::size_t r1, std::size_t c0,
                                                 std::size_t c1) {
  update_body(a, n, k0, k1, r0, r1, c0, c1);
}
__attribute__((target("avx2"))) void substitute_avx2(const double* a, double* b, std::size_t n) {
  substitute_body(a, b, n);
}

const LuKernels& lu_kernels() {
  static const LuKernels base{panel_base, update_base, substitute_base};
  static const LuKernels avx2{panel_avx2, update_avx2, substitute_avx2};
  return simd::cpu_has_avx2() ? avx2 : base;
}

// Panels of a fixed width; the width only groups the work, every entry sees the same operations.
constexpr std::size_t kPanel = 16;
// Trailing rows per task, and columns per task of the panel rows' update.
constexpr std::size_t kRowGrain = 8;
constexpr std::size_t kColumnGrain = 64;
// Updates smaller than this many multiply-adds stay on the calling thread: waking the pool and
// handing it rows costs more (a system of 250 unknowns factors faster on one thread).
constexpr std::size_t kParallelWork = std::size_t{1} << 20;

template <class At>
void schur_base(double* s, const At& at, std::span<const std::uint32_t> rows, const std::uint32_t* first,
                const double* zx, const double* zy, const double* zz, const double* wx, const double* wy,
                const double* wz, std::span<const SchurSegment> segments) {
  schur_body(s, at, rows, first, zx, zy, zz, wx, wy, wz, segments);
}
template <class At>
__attribute__((target("avx2"))) void schur_avx2(double* s, const At& at, std::span<const std::uint32_t> rows,
                                                const std::uint32_t* first, const double* zx, const double* zy,
                                                const double* zz, const double* wx, const double* wy,
                                                const double* wz, std::span<const SchurSegment> segments) {
  schur_body(s, at, rows, first, zx, zy, zz, wx, wy, wz, segments);
}

void schur_tiled_base(double* s, const TileLayout& lay, std::span<const std::uint32_t> rows,
                      const std::uint32_t* first, const double* zx, const double* zy, const double* zz,
                      const double* wx, const double* wy, const double* wz, std::span<const SchurSegment> segments,
                      std::size_t* seg_off) {
  schur_tiled_body(s, lay, rows, first, zx, zy, zz, wx, wy, wz, segments, seg_off);
}
__attribute__((target("avx2"))) void schur_tiled_avx2(double* s, const TileLayout& lay,
                                                      std::span<const std::uint32_t> rows, const std::uint32_t* first,
                                                      const double* zx, const double* zy, const double* zz,
                                                      const double* wx, const double* wy, const double* wz,
                                                      std::span<const SchurSegment> segments, std::size_t* seg_off) {
  schur_tiled_body(s, lay, rows, first, zx, zy, zz, wx, wy, wz, segments, seg_off);
}

}  // namespace

bool lu_solve_in_place(std::vector<double>& a, std::vector<double>& b, std::size_t n) {
  return lu_solve_blocked(a.data(), b.data(), n, false);
}

bool lu_solve_blocked(double* a, double* b, std::size_t n, bool parallel) {
  const LuKernels& kern = lu_kernels();
  for (std::size_t k0 = 0; k0 < n; k0 += kPanel) {
    const std::size_t k1 = std::min(n, k0 + kPanel);
    if (!kern.panel(a, b, n, k0, k1)) return false;
    if (k1 == n) break;
    // The panel's rows to the right of it, then every row below.
    const std::size_t rest = n - k1, width = k1 - k0;
    for_each_range(parallel && width * width * rest / 2 >= kParallelWork, rest, kColumnGrain,
                   [&](std::size_t lo, std::size_t hi) { kern.update(a, n, k0, k1, k0, k1, k1 + lo, k1 + hi); });
    for_each_range(parallel && rest * rest * width >= kParallelWork, rest, kRowGrain, [&](std::size_t lo, std::size_t hi) {
      kern.update(a, n, k0, k1, k1 + lo, k1 + hi, k1, n);
    });
  }
  kern.substitute(a, b, n);
  return true;
}

void schur_point_update(double* s, std::size_t n, std::span<const std::uint32_t> rows,
                        const std::uint32_t* first, const double* zx, const double* zy, const double* zz,
                        const double* wx, const double* wy, const double* wz,
                        std::span<const SchurSegment> segments) {
  if (rows.empty()) return;
  const RowMajorAt at{n};
  if (simd::cpu_has_avx2())
    schur_avx2(s, at, rows, first, zx, zy, zz, wx, wy, wz, segments);
  else
    schur_base(s, at, rows, first, zx, zy, zz, wx, wy, wz, segments);
}

void schur_point_update_tiled(double* s, const TileLayout& layout, std::span<const std::uint32_t> rows,
                              const std::uint32_t* first, const double* zx, const double* zy, const double* zz,
                              const double* wx, const double* wy, const double* wz,
                              std::span<const SchurSegment> segments) {
  if (rows.empty()) return;
  // Scratch kept by each thread from one point to the next.
  thread_local std::vector<std::size_t> seg_off;
  if (seg_off.size() < segments.size()) seg_off.resize(segments.size());
  if (simd::cpu_has_avx2())
    schur_tiled_avx2(s, layout, rows, first, zx, zy, zz, wx, wy, wz, segments, seg_off.data());
  else
    schur_tiled_base(s, layout, rows, first, zx, zy, zz, wx, wy, wz, segments, seg_off.data());
}

}  // namespace orvane_core::geometry::bundle_adjust
