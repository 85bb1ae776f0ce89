#include "orvane_core/geometry/bundle_adjust/schur_tiles.hpp"

#include <cstring>
#include <vector>

#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::geometry::bundle_adjust {

namespace {

namespace simd = orvane_core_base::numeric::simd;

// The lanes are always inlined, so no call passes a vector across the ABI.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double TileV4 __attribute__((vector_size(32)));
typedef double TileV2 __attribute__((vector_size(16)));
typedef long long TileM4 __attribute__((vector_size(32)));
typedef long long TileM2 __attribute__((vector_size(16)));

template <class V>
[[gnu::always_inline]] inline V tile_load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
[[gnu::always_inline]] inline void tile_store(double* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// Six consecutive entries in two registers.
struct Six {
  TileV4 lo;
  TileV2 hi;
};
[[gnu::always_inline]] inline Six load_six(const double* p) { return {tile_load<TileV4>(p), tile_load<TileV2>(p + 4)}; }
[[gnu::always_inline]] inline void store_six(double* p, const Six& v) {
  tile_store(p, v.lo);
  tile_store(p + 4, v.hi);
}

// acc −= (zx·X + zy·Y) + zz·Z for the six pose entries X, Y, Z of the rows at w (A doubles an axis).
template <std::size_t A>
[[gnu::always_inline]] inline void sub_rows(Six& acc, double zx, double zy, double zz, const double* w) {
  const TileV4 ax = {zx, zx, zx, zx}, ay = {zy, zy, zy, zy}, az = {zz, zz, zz, zz};
  const TileV2 bx = {zx, zx}, by = {zy, zy}, bz = {zz, zz};
  acc.lo -= (ax * tile_load<TileV4>(w) + ay * tile_load<TileV4>(w + A)) + az * tile_load<TileV4>(w + 2 * A);
  acc.hi -= (bx * tile_load<TileV2>(w + 4) + by * tile_load<TileV2>(w + A + 4)) + bz * tile_load<TileV2>(w + 2 * A + 4);
}

// (a·X + b·Y) + c·Z over the six pose entries of the rows at w.
template <std::size_t A>
[[gnu::always_inline]] inline Six combine(double a, double b, double c, const double* w) {
  const TileV4 a4 = {a, a, a, a}, b4 = {b, b, b, b}, c4 = {c, c, c, c};
  const TileV2 a2 = {a, a}, b2 = {b, b}, c2 = {c, c};
  return {(a4 * tile_load<TileV4>(w) + b4 * tile_load<TileV4>(w + A)) + c4 * tile_load<TileV4>(w + 2 * A),
          (a2 * tile_load<TileV2>(w + 4) + b2 * tile_load<TileV2>(w + A + 4)) + c2 * tile_load<TileV2>(w + 2 * A + 4)};
}

[[gnu::always_inline]] inline TileV4 bcast4(const double* p) {
  const double v = *p;
  return TileV4{v, v, v, v};
}
[[gnu::always_inline]] inline TileV2 bcast2(const double* p) {
  const double v = *p;
  return TileV2{v, v};
}

// A pose tile's 36 entries as nine runs of four: rows 2p and 2p + 1 give runs (row 2p, columns 0–3),
// (row 2p, columns 4–5 | row 2p + 1, columns 0–1) and (row 2p + 1, columns 2–5). An observation's
// columns in the same three shapes, twelve doubles an axis (unaligned: the scratch is plain doubles).
[[gnu::always_inline]] inline void store_cols(double* out, const double* w) {
  const TileV4 lo = tile_load<TileV4>(w), hi = tile_load<TileV4>(w + 4);
  tile_store(out, lo);
  tile_store(out + 4, __builtin_shufflevector(hi, lo, 0, 1, 4, 5));
  tile_store(out + 8, tile_load<TileV4>(w + 2));
}

// The runs of row pair p whose entries lie left of a diagonal tile's diagonal keep their old values.
template <int kPair>
[[gnu::always_inline]] inline void keep_lower(TileV4& v1, TileV4& v2, TileV4& v3, const TileV4& o1, const TileV4& o2,
                                              const TileV4& o3) {
  constexpr long long r0 = 2 * kPair, r1 = 2 * kPair + 1;
  const TileM4 c1 = {0, 1, 2, 3}, c2 = {4, 5, 0, 1}, c3 = {2, 3, 4, 5};
  const TileM4 w1 = {r0, r0, r0, r0}, w2 = {r0, r0, r1, r1}, w3 = {r1, r1, r1, r1};
  v1 = c1 >= w1 ? v1 : o1;
  v2 = c2 >= w2 ? v2 : o2;
  v3 = c3 >= w3 ? v3 : o3;
}

// Row pair p of one observation's rows (of image column a; z its z rows, 18 apart by axis) against
// the columns of the observations [kb0, m) in image order (their images' first columns in bpose, their
// columns in tile shapes through cptr): those before kb_diag see a's own image, the diagonal tile.
// The z rows stay in registers through every tile of the row pair.
template <int kPair>
[[gnu::always_inline]] inline void pair_against(double* band, std::uint32_t a, const double* z,
                                                const std::uint32_t* bpose, const double* const* cptr,
                                                std::size_t kb0, std::size_t kb_diag, std::size_t m) {
  const double* zp = z + 2 * kPair;
  const TileV4 x0 = bcast4(zp), x1 = bcast4(zp + 1), y0 = bcast4(zp + 6), y1 = bcast4(zp + 7), z0 = bcast4(zp + 12),
               z1 = bcast4(zp + 13);
  const TileV4 xm = __builtin_shufflevector(x0, x1, 0, 1, 6, 7), ym = __builtin_shufflevector(y0, y1, 0, 1, 6, 7),
               zm = __builtin_shufflevector(z0, z1, 0, 1, 6, 7);
  for (std::size_t kb = kb0; kb < m; ++kb) {
    double* d = band + 6 * (bpose[kb] - a) + 12 * kPair;
    const double* c = cptr[kb];
    TileV4 v1 = tile_load<TileV4>(d), v2 = tile_load<TileV4>(d + 4), v3 = tile_load<TileV4>(d + 8);
    const TileV4 o1 = v1, o2 = v2, o3 = v3;
    v1 -= (x0 * tile_load<TileV4>(c) + y0 * tile_load<TileV4>(c + 12)) + z0 * tile_load<TileV4>(c + 24);
    v2 -= (xm * tile_load<TileV4>(c + 4) + ym * tile_load<TileV4>(c + 16)) + zm * tile_load<TileV4>(c + 28);
    v3 -= (x1 * tile_load<TileV4>(c + 8) + y1 * tile_load<TileV4>(c + 20)) + z1 * tile_load<TileV4>(c + 32);
    if (kb < kb_diag) keep_lower<kPair>(v1, v2, v3, o1, o2, o3);
    tile_store(d, v1);
    tile_store(d + 4, v2);
    tile_store(d + 8, v3);
  }
}

template <std::size_t A>
[[gnu::always_inline]] inline void rows_body(double* s, double* b, const TileLayout& lay, const SchurPointRows& p,
                                             const double* vi, const double* y, double* z, double* cols,
                                             double* lz, double* lw, std::uint32_t* lcol, const double** zptr,
                                             const double** cptr, std::uint32_t* bpose) {
  const std::size_t m = p.count;
  const double* const w_all = p.w;
  const std::uint32_t* const pose = p.pose;
  const std::uint32_t* const order = p.by_image;
  const std::uint32_t row_lo = p.row_lo, row_hi = p.row_hi;
  auto in_band = [&](std::uint32_t row) { return row >= row_lo && row < row_hi; };
  // z of the band's pose rows (x, y, z of the six rows, one after another), the columns in tile shapes from
  // the band's first row on (the tiles read no others), and b. A band cuts the point's own work as well.
  for (std::size_t k = 0; k < m; ++k) {
    if (pose[k] < row_lo) continue;
    const double* w = w_all + 3 * A * k;
    store_cols(cols + 36 * k, w);
    store_cols(cols + 36 * k + 12, w + A);
    store_cols(cols + 36 * k + 24, w + 2 * A);
    if (!in_band(pose[k])) continue;
    double* zk = z + 18 * k;
    store_six(zk, combine<A>(vi[0], vi[3], vi[6], w));
    store_six(zk + 6, combine<A>(vi[1], vi[4], vi[7], w));
    store_six(zk + 12, combine<A>(vi[2], vi[5], vi[8], w));
    Six bb = load_six(b + pose[k]);
    const Six t = combine<A>(y[0], y[1], y[2], w);
    bb.lo -= t.lo;
    bb.hi -= t.hi;
    store_six(b + pose[k], bb);
  }
  // The lens rows: with a spline (A = 12) each column's entries summed into one row first, since a point's
  // observations share the camera's columns and the update is bilinear in its rows; otherwise each entry is
  // a row of its own, as the sorted rows have it.
  const SchurLensEntry* const lens = p.lens.data();
  const std::size_t n_entries = p.lens.size();
  std::size_t nl = 0;
  for (std::size_t e0 = 0; e0 < n_entries;) {
    std::size_t e1 = e0 + 1;
    if constexpr (A == 12)
      while (e1 < n_entries && lens[e1].column == lens[e0].column) ++e1;
    double x = 0.0, yy = 0.0, zz = 0.0;
    for (std::size_t e = e0; e < e1; ++e) {
      const double* w = w_all + 3 * A * lens[e].observation + 6 + lens[e].slot;
      if (e == e0) {
        x = w[0], yy = w[A], zz = w[2 * A];
      } else {
        x += w[0], yy += w[A], zz += w[2 * A];
      }
    }
    lcol[nl] = lens[e0].column;
    lw[3 * nl] = x, lw[3 * nl + 1] = yy, lw[3 * nl + 2] = zz;
    lz[3 * nl] = (x * vi[0] + yy * vi[3]) + zz * vi[6];
    lz[3 * nl + 1] = (x * vi[1] + yy * vi[4]) + zz * vi[7];
    lz[3 * nl + 2] = (x * vi[2] + yy * vi[5]) + zz * vi[8];
    if (in_band(lcol[nl])) b[lcol[nl]] -= (x * y[0] + yy * y[1]) + zz * y[2];
    ++nl;
    e0 = e1;
  }
  for (std::size_t k = 0; k < m; ++k) {
    zptr[k] = z + 18 * order[k];
    cptr[k] = cols + 36 * order[k];
    bpose[k] = pose[order[k]];
  }
  // Pose tiles: for each pair of images A ≤ B, A's rows against B's columns. Each observation of A in
  // turn, each of its row pairs against every observation from A's on: an entry takes its terms row by
  // row of A's observations, column by column of B's, as the sorted rows give them.
  for (std::size_t ga = 0; ga < m;) {
    const std::uint32_t a = bpose[ga];
    std::size_t ga_end = ga + 1;
    while (ga_end < m && bpose[ga_end] == a) ++ga_end;
    if (!in_band(a)) {
      ga = ga_end;
      continue;
    }
    double* const band = s + lay.band(a);
    for (std::size_t ka = ga; ka < ga_end; ++ka) {
      pair_against<0>(band, a, zptr[ka], bpose, cptr, ga, ga_end, m);
      pair_against<1>(band, a, zptr[ka], bpose, cptr, ga, ga_end, m);
      pair_against<2>(band, a, zptr[ka], bpose, cptr, ga, ga_end, m);
    }
    ga = ga_end;
  }
  // Lens rows: against every image's six columns, then against the lens columns from their own on.
  for (std::size_t e0 = 0; e0 < nl;) {
    const std::uint32_t r = lcol[e0];
    std::size_t e1 = e0 + 1;
    while (e1 < nl && lcol[e1] == r) ++e1;
    if (!in_band(r)) {
      e0 = e1;
      continue;
    }
    for (std::size_t gb = 0; gb < m;) {
      const std::uint32_t bcol = pose[order[gb]];
      std::size_t gb_end = gb + 1;
      while (gb_end < m && pose[order[gb_end]] == bcol) ++gb_end;
      double* d = s + lay.offset(r, bcol);
      Six acc = load_six(d);
      for (std::size_t e = e0; e < e1; ++e)
        for (std::size_t kb = gb; kb < gb_end; ++kb)
          sub_rows<A>(acc, lz[3 * e], lz[3 * e + 1], lz[3 * e + 2], w_all + 3 * A * order[kb]);
      store_six(d, acc);
      gb = gb_end;
    }
    // Lens against lens: each entry's terms summed in a register, row entries outer.
    for (std::size_t q0 = e0; q0 < nl;) {
      const std::uint32_t c = lcol[q0];
      std::size_t q1 = q0 + 1;
      while (q1 < nl && lcol[q1] == c) ++q1;
      double* d = s + lay.offset(r, c);
      double acc = *d;
      for (std::size_t e = e0; e < e1; ++e)
        for (std::size_t q = q0; q < q1; ++q)
          acc -= (lz[3 * e] * lw[3 * q] + lz[3 * e + 1] * lw[3 * q + 1]) + lz[3 * e + 2] * lw[3 * q + 2];
      *d = acc;
      q0 = q1;
    }
    e0 = e1;
  }
}

[[gnu::always_inline]] inline void camera_body(double* u, double* g, const TileLayout& lay, const double* camera,
                                               const double* residual, std::uint32_t lens, unsigned lens_live,
                                               std::uint32_t pose) {
  // The pose columns by axis, split from their (x, y) pairs in registers: gathered through a scratch array,
  // its wide reads could not take the narrow writes just made and waited for them.
  const double* px = camera + 4;  // px[2c] and px[2c + 1]: pose column c's x and y
  const TileV4 c01 = tile_load<TileV4>(px), c23 = tile_load<TileV4>(px + 4), c45 = tile_load<TileV4>(px + 8);
  const Six cx = {__builtin_shufflevector(c01, c23, 0, 2, 4, 6), __builtin_shufflevector(c45, c45, 0, 2)};
  const Six cy = {__builtin_shufflevector(c01, c23, 1, 3, 5, 7), __builtin_shufflevector(c45, c45, 1, 3)};
  const double r0 = residual[0], r1 = residual[1];
  Six gp = load_six(g + pose);
  gp.lo += cx.lo * TileV4{r0, r0, r0, r0} + cy.lo * TileV4{r1, r1, r1, r1};
  gp.hi += cx.hi * TileV2{r0, r0} + cy.hi * TileV2{r1, r1};
  store_six(g + pose, gp);
  // The image's diagonal tile, row i from its diagonal on.
  double* tile = u + lay.band(pose);
  const TileM4 lanes_lo = {0, 1, 2, 3};
  const TileM2 lanes_hi = {4, 5};
#pragma GCC unroll 6
  for (long long i = 0; i < 6; ++i) {
    double* d = tile + 6 * i;
    Six acc = load_six(d);
    const Six old = acc;
    acc.lo += bcast4(px + 2 * i) * cx.lo + bcast4(px + 2 * i + 1) * cy.lo;
    acc.hi += bcast2(px + 2 * i) * cx.hi + bcast2(px + 2 * i + 1) * cy.hi;
    const TileM4 ilo = {i, i, i, i};
    const TileM2 ihi = {i, i};
    acc.lo = lanes_lo >= ilo ? acc.lo : old.lo;
    acc.hi = lanes_hi >= ihi ? acc.hi : old.hi;
    store_six(d, acc);
  }
  // The lens rows: against the lens columns from their own on, then the pose columns.
  for (std::uint32_t a = 0; a < 2; ++a) {
    if (!(lens_live >> a & 1)) continue;
    const double a0 = camera[2 * a], a1 = camera[2 * a + 1];
    const std::uint32_t col = lens + a;
    g[col] += a0 * r0 + a1 * r1;
    for (std::uint32_t c = a; c < 2; ++c)
      if (lens_live >> c & 1) u[lay.offset(col, lens + c)] += a0 * camera[2 * c] + a1 * camera[2 * c + 1];
    double* d = u + lay.offset(col, pose);
    Six acc = load_six(d);
    acc.lo += TileV4{a0, a0, a0, a0} * cx.lo + TileV4{a1, a1, a1, a1} * cy.lo;
    acc.hi += TileV2{a0, a0} * cx.hi + TileV2{a1, a1} * cy.hi;
    store_six(d, acc);
  }
}

void camera_base(double* u, double* g, const TileLayout& lay, const double* camera, const double* residual,
                 std::uint32_t lens, unsigned lens_live, std::uint32_t pose) {
  camera_body(u, g, lay, camera, residual, lens, lens_live, pose);
}
__attribute__((target("avx2"))) void camera_avx2(double* u, double* g, const TileLayout& lay, const double* camera,
                                                 const double* residual, std::uint32_t lens, unsigned lens_live,
                                                 std::uint32_t pose) {
  camera_body(u, g, lay, camera, residual, lens, lens_live, pose);
}

struct RowScratch {
  std::vector<double> z, lz, lw, cols;
  std::vector<std::uint32_t> lcol;
  std::vector<const double*> zptr, cptr;
  std::vector<std::uint32_t> bpose;
};

template <std::size_t A>
void schur_rows_base(double* s, double* b, const TileLayout& lay, const SchurPointRows& p, const double* vi,
                     const double* y, RowScratch& t) {
  rows_body<A>(s, b, lay, p, vi, y, t.z.data(), t.cols.data(), t.lz.data(), t.lw.data(), t.lcol.data(), t.zptr.data(),
               t.cptr.data(), t.bpose.data());
}
template <std::size_t A>
__attribute__((target("avx2"))) void schur_rows_avx2(double* s, double* b, const TileLayout& lay,
                                                     const SchurPointRows& p, const double* vi, const double* y,
                                                     RowScratch& t) {
  rows_body<A>(s, b, lay, p, vi, y, t.z.data(), t.cols.data(), t.lz.data(), t.lw.data(), t.lcol.data(), t.zptr.data(),
               t.cptr.data(), t.bpose.data());
}

}  // namespace

template <std::size_t N>
void schur_point_update_rows(double* s, double* b, const TileLayout& layout, const SchurPointRows& rows,
                             const double* vi, const double* y) {
  if (rows.count == 0) return;
  // Scratch kept by each thread from one point to the next.
  thread_local RowScratch scratch;
  const std::size_t m = rows.count;
  if (scratch.zptr.size() < m) {
    scratch.z.resize(18 * m);
    scratch.cols.resize(36 * m);
    scratch.zptr.resize(m);
    scratch.cptr.resize(m);
    scratch.bpose.resize(m);
  }
  if (scratch.lcol.size() < rows.lens.size()) {
    scratch.lz.resize(3 * rows.lens.size());
    scratch.lw.resize(3 * rows.lens.size());
    scratch.lcol.resize(rows.lens.size());
  }
  if (simd::cpu_has_avx2())
    schur_rows_avx2<N>(s, b, layout, rows, vi, y, scratch);
  else
    schur_rows_base<N>(s, b, layout, rows, vi, y, scratch);
}

template void schur_point_update_rows<8>(double*, double*, const TileLayout&, const SchurPointRows&, const double*,
                                         const double*);
template void schur_point_update_rows<12>(double*, double*, const TileLayout&, const SchurPointRows&, const double*,
                                          const double*);

void camera_terms_update(double* u, double* g, const TileLayout& layout, const double* camera,
                         const double* residual, std::uint32_t lens, unsigned lens_live, std::uint32_t pose) {
  if (simd::cpu_has_avx2())
    camera_avx2(u, g, layout, camera, residual, lens, lens_live, pose);
  else
    camera_base(u, g, layout, camera, residual, lens, lens_live, pose);
}

}  // namespace orvane_core::geometry::bundle_adjust
