// Atlas resampling and the two rotation warps between the atlas and other cameras.

#include <fmt/format.h>
#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <variant>

#include "orvane_core/spherical/nearest_tile_cache.hpp"
#include "orvane_core/spherical/tile_rig.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::spherical::tile_rig {

namespace {

using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::mul;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The unit canonical ray of pixel position (p, q).
Vec3 tile_ray(const CameraIntrinsics& cam, const camera::intrinsics::FocalPrincipal& fp, double p, double q) {
  return cam.model.undistort_to_ray({(p - fp.cx) / fp.fx, (q - fp.cy) / fp.fy});
}

bool atlas_finite3(const Vec3& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

std::int32_t floor_i32(float v) {
  const float f = std::floor(v);
  if (std::isnan(f)) return 0;
  if (f >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

std::size_t clamp_texel(std::int64_t v, std::uint32_t size) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(size) - 1));
}

// Row-major (x, y) pairs of a height × width map, rows on the pool; row(y, out) fills 2·width values.
template <class Row>
std::vector<float> map_rows(std::uint32_t width, std::uint32_t height, const Row& row) {
  std::vector<float> out(2 * static_cast<std::size_t>(width) * height, kNaN);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height), [&](const tbb::blocked_range<std::uint32_t>& r) {
    for (std::uint32_t y = r.begin(); y < r.end(); ++y)
      row(y, std::span<float>(out).subspan(2 * static_cast<std::size_t>(width) * y, 2 * static_cast<std::size_t>(width)));
  });
  return out;
}


// One from-atlas map row: world rays rx, ry, rz (the destination rays rotated later, per pixel) to atlas
// positions. `pixel` is the reference; the four-lane form repeats its operations lane by lane.
struct FromAtlasRow {
  const Mat3& r;
  const NearestTileCache& cache;
  const std::vector<Vec3>& directions;
  const std::vector<TileBasis>& bases;
  const double* origin;  // per tile the cell's top-left pixel
  double cx, cy, fx, fy, p;
  std::uint32_t n;
  // Per tile whether every lane that passes its inner-ball test with slack `plain_slack` provably lands
  // inside the tile's cell (see inner_ball_in_cell); null when no tile is known to.
  const std::uint8_t* plain_tiles = nullptr;
  double plain_slack = 0.0;

  void pixel(const Vec3& ray, float* out, std::uint32_t& previous) const {
    out[0] = out[1] = kNaN;
    const Vec3 wr = mul(r, ray);
    if (!atlas_finite3(wr)) return;
    const float q[3] = {static_cast<float>(wr[0]), static_cast<float>(wr[1]), static_cast<float>(wr[2])};
    // Neighbouring pixels mostly share their tile, so the last one is tried before the tree.
    const std::uint32_t t = cache.nearest(q, previous);
    previous = t;
    if (t >= n) return;
    // The tile camera's PINHOLE projection written out: ray_to_pixel's operations in its order.
    const double gx = dot(bases[t][0], wr), gy = dot(bases[t][1], wr), gz = -dot(directions[t], wr);
    if (gz >= 0.0) return;
    const double u = cx + fx * (gx / -gz), v = cy + fy * (-gy / -gz);
    // Only the tile's own cell: a position past its edge would sample a neighbouring tile's image.
    if (!(u >= 0.0 && u < p && v >= 0.0 && v < p)) return;
    out[0] = static_cast<float>(u + origin[2 * t]);
    out[1] = static_cast<float>(v + origin[2 * t + 1]);
  }

  void row(const double* rx, const double* ry, const double* rz, std::uint32_t w, float* out,
           std::uint32_t& previous) const {
    for (std::uint32_t x = 0; x < w; ++x) pixel({rx[x], ry[x], rz[x]}, out + 2 * x, previous);
  }

  // A tile's numbers broadcast to four lanes; `inner` the inner ball's bound on d·w with the rays' slack.
  struct TileLanes {
    __m256d inner, e0, e1, e2, u0, u1, u2, d0, d1, d2, ox, oy;
    bool plain;  // lanes inside the inner ball need no cell test
  };
  __attribute__((target("avx2"))) void load(std::uint32_t t, double slack, TileLanes& L) const {
    L.plain = plain_tiles != nullptr && slack == plain_slack && plain_tiles[t] != 0;
    L.inner = _mm256_set1_pd(cache.inner_dot(t) + slack);
    L.e0 = _mm256_set1_pd(bases[t][0][0]), L.e1 = _mm256_set1_pd(bases[t][0][1]),
    L.e2 = _mm256_set1_pd(bases[t][0][2]);
    L.u0 = _mm256_set1_pd(bases[t][1][0]), L.u1 = _mm256_set1_pd(bases[t][1][1]),
    L.u2 = _mm256_set1_pd(bases[t][1][2]);
    L.d0 = _mm256_set1_pd(directions[t][0]), L.d1 = _mm256_set1_pd(directions[t][1]);
    L.d2 = _mm256_set1_pd(directions[t][2]);
    L.ox = _mm256_set1_pd(origin[2 * t]), L.oy = _mm256_set1_pd(origin[2 * t + 1]);
  }

  // d·w of four lanes for tile L: −gz of `pixel`, in its order.
  __attribute__((target("avx2"))) static __m256d dot_direction(const TileLanes& L, __m256d wx, __m256d wy,
                                                               __m256d wz) {
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(L.d0, wx), _mm256_mul_pd(L.d1, wy)),
                         _mm256_mul_pd(L.d2, wz));
  }

  // The positions of four lanes in tile L's cell, NaN off the cell: `pixel`'s projection lane by lane, with
  // s = d·w = −gz. Negations are exact, so −gz ≥ 0 is s ≤ 0, and cy + fy·(−gy / s) is cy − fy·(gy / s).
  // The tile camera's numbers broadcast to four lanes, made once per row.
  struct CameraLanes {
    __m256d cx, cy, fx, fy, p;
  };
  __attribute__((target("avx2"))) CameraLanes camera_lanes() const {
    return {_mm256_set1_pd(cx), _mm256_set1_pd(cy), _mm256_set1_pd(fx), _mm256_set1_pd(fy),
            _mm256_set1_pd(p)};
  }

  // project4 in two halves: up to the divisions, and from their quotients on, so that a loop can start
  // one group's divisions before it finishes the group before (the divisions are the long wait).
  struct Quotients {
    __m256d s, qx, qy;  // s, gx / s, gy / s
    bool plain = false;  // every lane known to be inside the cell
  };
  __attribute__((target("avx2"))) static Quotients divide4(const TileLanes& L, __m256d wx, __m256d wy,
                                                           __m256d wz, __m256d s) {
    const __m256d gx = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(L.e0, wx), _mm256_mul_pd(L.e1, wy)),
                                     _mm256_mul_pd(L.e2, wz));
    const __m256d gy = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(L.u0, wx), _mm256_mul_pd(L.u1, wy)),
                                     _mm256_mul_pd(L.u2, wz));
    return {s, _mm256_div_pd(gx, s), _mm256_div_pd(gy, s)};
  }
  __attribute__((target("avx2"))) static void finish4(const CameraLanes& C, const TileLanes& L,
                                                      const Quotients& q, __m128& px, __m128& py) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d nan = _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN());
    const __m256d u = _mm256_add_pd(C.cx, _mm256_mul_pd(C.fx, q.qx));
    const __m256d v = _mm256_sub_pd(C.cy, _mm256_mul_pd(C.fy, q.qy));
    const __m256d ok = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(q.s, zero, _CMP_NLE_UQ), _mm256_cmp_pd(u, zero, _CMP_GE_OQ)),
        _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(u, C.p, _CMP_LT_OQ), _mm256_cmp_pd(v, zero, _CMP_GE_OQ)),
                      _mm256_cmp_pd(v, C.p, _CMP_LT_OQ)));
    px = _mm256_cvtpd_ps(_mm256_blendv_pd(nan, _mm256_add_pd(u, L.ox), ok));
    py = _mm256_cvtpd_ps(_mm256_blendv_pd(nan, _mm256_add_pd(v, L.oy), ok));
  }
  // finish4 for lanes known to pass every test of the cell: the same positions, without the tests.
  __attribute__((target("avx2"))) static void finish4_plain(const CameraLanes& C, const TileLanes& L,
                                                            const Quotients& q, __m128& px, __m128& py) {
    const __m256d u = _mm256_add_pd(C.cx, _mm256_mul_pd(C.fx, q.qx));
    const __m256d v = _mm256_sub_pd(C.cy, _mm256_mul_pd(C.fy, q.qy));
    px = _mm256_cvtpd_ps(_mm256_add_pd(u, L.ox));
    py = _mm256_cvtpd_ps(_mm256_add_pd(v, L.oy));
  }
  __attribute__((target("avx2"))) static void project4(const CameraLanes& C, const TileLanes& L, __m256d wx,
                                                       __m256d wy, __m256d wz, __m256d s, __m128& px,
                                                       __m128& py) {
    finish4(C, L, divide4(L, wx, wy, wz, s), px, py);
  }

  // The rotation's entries broadcast to four lanes.
  struct RotationLanes {
    __m256d r00, r01, r02, r10, r11, r12, r20, r21, r22;
    __attribute__((target("avx2"))) void apply(__m256d X, __m256d Y, __m256d Z, __m256d& wx, __m256d& wy,
                                               __m256d& wz) const {
      wx = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(r00, X), _mm256_mul_pd(r01, Y)), _mm256_mul_pd(r02, Z));
      wy = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(r10, X), _mm256_mul_pd(r11, Y)), _mm256_mul_pd(r12, Z));
      wz = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(r20, X), _mm256_mul_pd(r21, Y)), _mm256_mul_pd(r22, Z));
    }
  };

  // The groups of four from column x on while all their lanes are clearly in tile t (loaded in L),
  // projected and written; the first column not done comes back. A loop of its own, so that its numbers
  // stay in registers.
  __attribute__((target("avx2"))) std::uint32_t inner_run(const double* rx, const double* ry,
                                                          const double* rz, std::uint32_t x, std::uint32_t w,
                                                          __m256d y_sign, double slack, std::uint32_t t,
                                                          const RotationLanes& R, const CameraLanes& C,
                                                          const TileLanes& L, float* out) const {
    // Whether group x is clearly in tile t; its quotients when it is. The double-precision query inside the
    // ball shrunk for it puts the single-precision query the tree would see inside the tile's inner ball; a
    // lane not finite fails the comparison.
    const auto start = [&](std::uint32_t at, Quotients& q) __attribute__((target("avx2"), always_inline)) {
      __m256d wx, wy, wz;
      R.apply(_mm256_loadu_pd(rx + at), _mm256_xor_pd(_mm256_loadu_pd(ry + at), y_sign),
              _mm256_loadu_pd(rz + at), wx, wy, wz);
      const __m256d s = dot_direction(L, wx, wy, wz);
      const bool in_ball = _mm256_movemask_pd(_mm256_cmp_pd(s, L.inner, _CMP_GT_OQ)) == 0xF;
      if (!in_ball && !cache.clearly_nearest4_of_double(wx, wy, wz, s, slack, t)) return false;
      q = divide4(L, wx, wy, wz, s);
      q.plain = in_ball && L.plain;
      return true;
    };
    Quotients q;
    if (x + 4 > w || !start(x, q)) return x;
    // The next group's divisions are issued before this group's are waited for.
    for (;;) {
      Quotients next;
      const bool more = x + 8 <= w && start(x + 4, next);
      __m128 px, py;
      if (q.plain)
        finish4_plain(C, L, q, px, py);
      else
        finish4(C, L, q, px, py);
      _mm_storeu_ps(out + 2 * x, _mm_unpacklo_ps(px, py));
      _mm_storeu_ps(out + 2 * x + 4, _mm_unpackhi_ps(px, py));
      x += 4;
      if (!more) return x;
      q = next;
    }
  }

  // A group of four leaving tile t (loaded in L, s its dot products): the tile across t's lowest plane at
  // the first lane not clearly in t, and whether every lane is clearly in one of the two. Then the lanes
  // are projected and written, L and `previous` go on with the last lane, and true comes back; else
  // nothing is written.
  __attribute__((target("avx2"))) bool crossing(__m256d wx, __m256d wy, __m256d wz, __m256d s, double slack,
                                                std::uint32_t t, const CameraLanes& C, TileLanes& L,
                                                std::uint32_t& loaded, std::uint32_t& previous,
                                                float* out) const {
    const __m256d in_t =
        _mm256_or_pd(_mm256_cmp_pd(s, L.inner, _CMP_GT_OQ), cache.clear_lanes4(wx, wy, wz, s, slack, t));
    const int mt = _mm256_movemask_pd(in_t);
    if (mt == 0xF) {
      // The lanes' tests in double precision can pass where the group's in single precision did not.
      __m128 px, py;
      project4(C, L, wx, wy, wz, s, px, py);
      _mm_storeu_ps(out, _mm_unpacklo_ps(px, py));
      _mm_storeu_ps(out + 4, _mm_unpackhi_ps(px, py));
      return true;
    }
    const int i = std::countr_zero(static_cast<unsigned>(~mt & 0xF));
    alignas(32) double lane[3][4];
    _mm256_store_pd(lane[0], wx);
    _mm256_store_pd(lane[1], wy);
    _mm256_store_pd(lane[2], wz);
    const double q[3] = {lane[0][i], lane[1][i], lane[2][i]};
    const std::uint32_t c = cache.across_lowest_plane(q, t);
    if (c >= n) return false;
    TileLanes B;
    load(c, slack, B);
    const __m256d sc = dot_direction(B, wx, wy, wz);
    __m256d in_c = _mm256_cmp_pd(sc, B.inner, _CMP_GT_OQ);
    if (_mm256_movemask_pd(_mm256_or_pd(in_t, in_c)) != 0xF)
      in_c = _mm256_or_pd(in_c, cache.clear_lanes4(wx, wy, wz, sc, slack, c));
    const int mc = _mm256_movemask_pd(in_c);
    if ((mt | mc) != 0xF) return false;
    __m128 px, py;
    project4(C, B, wx, wy, wz, sc, px, py);
    if (mc != 0xF) {
      __m128 pt, qt;
      project4(C, L, wx, wy, wz, s, pt, qt);
      const __m128 take_c = _mm_castsi128_ps(
          _mm_setr_epi32(mc & 1 ? -1 : 0, mc & 2 ? -1 : 0, mc & 4 ? -1 : 0, mc & 8 ? -1 : 0));
      px = _mm_blendv_ps(pt, px, take_c);
      py = _mm_blendv_ps(qt, py, take_c);
    }
    _mm_storeu_ps(out, _mm_unpacklo_ps(px, py));
    _mm_storeu_ps(out + 4, _mm_unpackhi_ps(px, py));
    if (mc & 8) {
      L = B;
      loaded = previous = c;
    }
    return true;
  }

  // Four pixels at a time while they are finite and inside the inner part of the last tile's cell; any
  // other group of four goes through `pixel`. The rotated rays' squared norms are at most 1 + excess;
  // with flip_y the rays are (x, −y, z), the mirror row's. `start`, the guess for the row's first pixels,
  // becomes the tile they found: the next row's first pixels mostly share it, its last pixels mostly not.
  __attribute__((target("avx2"))) void row_avx2(const double* rx, const double* ry, const double* rz,
                                                std::uint32_t w, bool flip_y, double excess, float* out,
                                                std::uint32_t& start) const {
    std::uint32_t previous = start;
    bool started = false;
    const double slack = NearestTileCache::slack(excess);
    const __m256d y_sign = _mm256_set1_pd(flip_y ? -0.0 : 0.0);
    const auto ray = [&](std::uint32_t i) -> Vec3 { return {rx[i], flip_y ? -ry[i] : ry[i], rz[i]}; };
    const RotationLanes R{_mm256_set1_pd(r[0][0]), _mm256_set1_pd(r[0][1]), _mm256_set1_pd(r[0][2]),
                          _mm256_set1_pd(r[1][0]), _mm256_set1_pd(r[1][1]), _mm256_set1_pd(r[1][2]),
                          _mm256_set1_pd(r[2][0]), _mm256_set1_pd(r[2][1]), _mm256_set1_pd(r[2][2])};
    const CameraLanes C = camera_lanes();
    std::uint32_t loaded = spatial::kNoNeighbor;
    TileLanes L{};
    std::uint32_t x = 0;
    std::uint32_t failed = w;  // a group known to fail tile `previous`'s tests
    for (; x + 4 <= w; x += 4) {
      if (x != 0 && !started) {
        start = previous;
        started = true;
      }
      __m256d wx, wy, wz;
      R.apply(_mm256_loadu_pd(rx + x), _mm256_xor_pd(_mm256_loadu_pd(ry + x), y_sign),
              _mm256_loadu_pd(rz + x), wx, wy, wz);
      const std::uint32_t t = previous;
      bool fast = t < n;
      if (fast && t != loaded) {
        load(t, slack, L);
        loaded = t;
      }
      __m256d s = _mm256_setzero_pd();
      if (fast) {
        // The groups from x on that are clearly in the tile, and mostly those that follow too; the run
        // stops at a group that fails the tile's tests, which are then not repeated here.
        if (x != failed) {
          const std::uint32_t done = inner_run(rx, ry, rz, x, w, y_sign, slack, t, R, C, L, out);
          if (done != x) {
            if (done + 4 <= w) failed = done;
            x = done - 4;
            continue;
          }
        }
        s = dot_direction(L, wx, wy, wz);
        fast = false;
      }
      if (!fast && t < n && crossing(wx, wy, wz, s, slack, t, C, L, loaded, previous, out + 2 * x)) continue;
      if (!fast) {
        // Each lane's tile; when all four share one the lanes go on with it, else one by one.
        alignas(16) float qs[3][4];
        _mm_store_ps(qs[0], _mm256_cvtpd_ps(wx));
        _mm_store_ps(qs[1], _mm256_cvtpd_ps(wy));
        _mm_store_ps(qs[2], _mm256_cvtpd_ps(wz));
        // Each lane's tile; lanes of at most two tiles go on in lanes, anything else one by one.
        std::uint32_t ts[4];
        bool usable = true;
        for (int i = 0; i < 4 && usable; ++i) {
          const float q[3] = {qs[0][i], qs[1][i], qs[2][i]};
          usable = std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]);
          if (usable) previous = ts[i] = cache.nearest_avx2(q, previous);
          usable = usable && ts[i] < n;
        }
        std::uint32_t other = ts[0];
        for (int i = 1; i < 4 && usable; ++i) {
          if (ts[i] == ts[0]) continue;
          if (other == ts[0]) other = ts[i];
          usable = ts[i] == other;
        }
        if (!usable) {
          for (std::uint32_t i = x; i < x + 4; ++i) pixel(ray(i), out + 2 * i, previous);
          continue;
        }
        if (ts[0] != loaded) {
          load(ts[0], slack, L);
          loaded = ts[0];
        }
        s = dot_direction(L, wx, wy, wz);
        if (other != ts[0]) {
          TileLanes B;
          load(other, slack, B);
          __m128 pa, qa, pb, qb;
          project4(C, L, wx, wy, wz, s, pa, qa);
          project4(C, B, wx, wy, wz, dot_direction(B, wx, wy, wz), pb, qb);
          const __m128 in_b = _mm_castsi128_ps(_mm_setr_epi32(0, ts[1] == other ? -1 : 0,
                                                              ts[2] == other ? -1 : 0, ts[3] == other ? -1 : 0));
          const __m128 px = _mm_blendv_ps(pa, pb, in_b), py = _mm_blendv_ps(qa, qb, in_b);
          _mm_storeu_ps(out + 2 * x, _mm_unpacklo_ps(px, py));
          _mm_storeu_ps(out + 2 * x + 4, _mm_unpackhi_ps(px, py));
          continue;
        }
      }
      __m128 px, py;
      project4(C, L, wx, wy, wz, s, px, py);
      _mm_storeu_ps(out + 2 * x, _mm_unpacklo_ps(px, py));
      _mm_storeu_ps(out + 2 * x + 4, _mm_unpackhi_ps(px, py));
    }
    for (; x < w; ++x) pixel(ray(x), out + 2 * x, previous);
    if (!started) start = previous;
  }
};

// Whether a / b for b ≥ 1 may come from quotient_from_reciprocal: a zero or 2^-900 ≤ |a| ≤ 2^500, so that
// nothing overflows and no remainder is subnormal. NaN fails.
__attribute__((target("avx2"))) inline __m256d reciprocal_quotient_ok(__m256d a) {
  const __m256d m = _mm256_and_pd(a, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff)));
  return _mm256_and_pd(_mm256_cmp_pd(m, _mm256_set1_pd(0x1p500), _CMP_LE_OQ),
                       _mm256_or_pd(_mm256_cmp_pd(m, _mm256_set1_pd(0x1p-900), _CMP_GE_OQ),
                                    _mm256_cmp_pd(m, _mm256_setzero_pd(), _CMP_EQ_OQ)));
}

// a / b rounded to nearest, bit for bit what the division gives, from y = RN(1/b), for b ≥ 1 finite and a
// passing reciprocal_quotient_ok. RN(a·y) lies within 1.5 ulp of a/b; one correction q + (a − b·q)·y makes
// it faithful, and a second, from a faithful q, gives RN(a/b) (Markstein: y within half an ulp of 1/b, the
// remainder exact under FMA). The sign is a's, as for a division by a positive b, zeros included.
__attribute__((target("avx2,fma"))) inline __m256d quotient_from_reciprocal(__m256d a, __m256d b, __m256d y) {
  __m256d q = _mm256_mul_pd(a, y);
  q = _mm256_fmadd_pd(_mm256_fnmadd_pd(b, q, a), y, q);
  q = _mm256_fmadd_pd(_mm256_fnmadd_pd(b, q, a), y, q);
  const __m256d sign = _mm256_set1_pd(-0.0);
  return _mm256_or_pd(_mm256_andnot_pd(sign, q), _mm256_and_pd(sign, a));
}

// PINHOLE and SIMPLE_PINHOLE pixel rays of the first `count` pixels of a row, pixel_to_ray's operations
// four lanes at a time: d = ((x + 0.5 − cx) / fx, (y + 0.5 − cy) / fy), n = √(dx² + dy² + 1), ray
// (dx / n, −(dy / n), −1 / n). dx, the same for every row, and the row's dy come in computed. With `fma`
// the quotients dx / n and dy / n are taken from 1 / n, which the ray needs anyway: one division a pixel
// instead of three, the same bits. With mirror_w, the width of a row centred on its principal point, each
// group of four is also written, as mirror_columns_avx2 would, to its mirror image where that lies past
// `count`; the first column so written comes back (mirror_w, or count without mirror_w).
template <bool fma>
__attribute__((target("avx2,fma"))) std::uint32_t pinhole_row_rays_avx2(const double* dxs, double dy,
                                                                        std::uint32_t count, double* rx, double* ry,
                                                                        double* rz, std::uint32_t mirror_w = 0) {
  const __m256d vdy = _mm256_set1_pd(dy), dy2 = _mm256_set1_pd(dy * dy), one = _mm256_set1_pd(1.0);
  const __m256d sign = _mm256_set1_pd(-0.0);
  const bool dy_ok = fma && _mm256_movemask_pd(reciprocal_quotient_ok(vdy)) == 0xF;
  std::uint32_t x = 0, mirrored_from = mirror_w == 0 ? count : mirror_w;
  for (; x + 4 <= count; x += 4) {
    const __m256d dx = _mm256_loadu_pd(dxs + x);
    const __m256d nn = _mm256_sqrt_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), dy2), one));
    const __m256d inv = _mm256_div_pd(one, nn);
    __m256d vx, vy;
    if (dy_ok && _mm256_movemask_pd(reciprocal_quotient_ok(dx)) == 0xF) {
      vx = quotient_from_reciprocal(dx, nn, inv);
      vy = _mm256_xor_pd(quotient_from_reciprocal(vdy, nn, inv), sign);
    } else {
      vx = _mm256_div_pd(dx, nn);
      vy = _mm256_xor_pd(_mm256_div_pd(vdy, nn), sign);
    }
    const __m256d vz = _mm256_xor_pd(inv, sign);
    _mm256_storeu_pd(rx + x, vx);
    _mm256_storeu_pd(ry + x, vy);
    _mm256_storeu_pd(rz + x, vz);
    // Columns x … x + 3 mirror mirror_w − 4 − x … mirror_w − 1 − x, in reverse order.
    if (mirror_w != 0 && mirror_w - 4 - x >= count && mirror_w - 4 - x < mirrored_from) {
      const std::uint32_t to = mirror_w - 4 - x;
      _mm256_storeu_pd(rx + to, _mm256_xor_pd(_mm256_permute4x64_pd(vx, 0x1B), sign));
      _mm256_storeu_pd(ry + to, _mm256_permute4x64_pd(vy, 0x1B));
      _mm256_storeu_pd(rz + to, _mm256_permute4x64_pd(vz, 0x1B));
      mirrored_from = to;
    }
  }
  for (; x < count; ++x) {
    const double dx = dxs[x];
    const double nn = std::sqrt(dx * dx + dy * dy + 1.0);
    rx[x] = dx / nn;
    ry[x] = -(dy / nn);
    rz[x] = -1.0 / nn;
  }
  return mirrored_from;
}

// Fills columns [computed, end) of a centred row of width w from their mirror images: x negated, y and z
// copied.
__attribute__((target("avx2"))) void mirror_columns_avx2(double* rx, double* ry, double* rz, std::uint32_t w,
                                                         std::uint32_t computed, std::uint32_t end) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  std::uint32_t x = computed;
  // Four at a time: columns x … x + 3 mirror w − 4 − x … w − 1 − x, in reverse order.
  for (; x + 4 <= end; x += 4) {
    const std::uint32_t from = w - 4 - x;
    _mm256_storeu_pd(rx + x, _mm256_xor_pd(_mm256_permute4x64_pd(_mm256_loadu_pd(rx + from), 0x1B), sign));
    _mm256_storeu_pd(ry + x, _mm256_permute4x64_pd(_mm256_loadu_pd(ry + from), 0x1B));
    _mm256_storeu_pd(rz + x, _mm256_permute4x64_pd(_mm256_loadu_pd(rz + from), 0x1B));
  }
  for (; x < end; ++x) {
    rx[x] = -rx[w - 1 - x];
    ry[x] = ry[w - 1 - x];
    rz[x] = rz[w - 1 - x];
  }
}

// Whether v[n − 1 − i] is bit for bit −v[i], all finite (a middle value is its own image). The pixel rays
// of two such offsets then differ only in the sign of one component, exactly: the same square under the
// root, a negated numerator.
bool mirrored(const std::vector<double>& v) {
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i]) ||
        (2 * i + 1 != n && std::bit_cast<std::uint64_t>(-v[i]) != std::bit_cast<std::uint64_t>(v[n - 1 - i])))
      return false;
  return true;
}

// Whether every lane w with |w|² ≤ 1 + 2·slack that passes tile t's inner-ball test (computed d·w above
// inner_dot + slack) lands inside the tile's cell, so that the cell test cannot fail. Write a = w·d̂ (d̂ the
// unit direction) and w⊥ the rest of w: e·w = a·(e·d̂) + e·w⊥, so |e·w| / s ≤ |e·d̂| / |d| + |e|·|w⊥| / s with
// |w⊥|² ≤ 1 + 2·slack − a². That falls as s grows, so its value at the test's bound (lowered past the
// rounding of s) bounds every lane's |gx / s|; the same for e_up. Wide margins cover the roundings of the
// quotient and of cx + fx·q.
bool inner_ball_in_cell(double inner_dot, double slack, const Vec3& d, const TileBasis& b,
                        const camera::intrinsics::FocalPrincipal& tile, double p) {
  const double bound = inner_dot + slack - 1e-12;
  if (!std::isfinite(bound) || !(bound > 0.1)) return false;
  const double dn = std::sqrt(dot(d, d));
  const double a = bound / dn;
  const double perp = std::sqrt(std::max(0.0, 1.0 + 2.0 * slack - a * a));
  const auto reach = [&](const Vec3& axis) {
    const double along = std::abs(dot(axis, d)) / dn;
    return (along / dn + std::sqrt(dot(axis, axis)) * perp / bound) * (1.0 + 1e-9) + 1e-9;
  };
  const double rx = tile.fx * reach(b[0]) + 1e-6, ry = tile.fy * reach(b[1]) + 1e-6;
  return rx < tile.cx && rx < p - tile.cx && ry < tile.cy && ry < p - tile.cy;
}

}  // namespace

std::vector<float> SphericalTileRig::resample_atlas(std::span<const float> atlas, std::uint32_t channels,
                                                    const CameraIntrinsics& dst, const RotQuaternion& rot_world_from_dst,
                                                    std::size_t k) const {
  ORVANE_CHECK(k >= 1, "k must be >= 1");
  ORVANE_CHECK(channels >= 1, "channels must be >= 1");
  const auto [aw, ah] = atlas_size();
  const std::optional<std::size_t> expected = atlas_value_count(channels);
  if (!expected || atlas.size() != *expected)
    ::orvane::contract_violation(
        fmt::format("atlas length {} does not match atlas_size ({}, {}) * channels {}", atlas.size(), aw, ah, channels)
            .c_str());

  const std::size_t n = len();
  const std::size_t kk = std::min(n, k);
  const double p = static_cast<double>(patch_size_);
  const double f = (p / 2.0) / std::tan(half_fov_rad_);
  const double c0 = p / 2.0;
  const double feather_radius = (measured_max_coverage_angle_ / half_fov_rad_) * (p / 2.0);
  const Mat3 r = rot_world_from_dst.to_rotation_matrix();
  const auto fp = dst.model.focal_principal();
  const std::uint32_t w = dst.width, h = dst.height;
  const std::size_t nc = channels;

  std::vector<float> out(static_cast<std::size_t>(w) * h * nc, kNaN);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, h), [&](const tbb::blocked_range<std::uint32_t>& rows) {
    std::vector<float> sums(nc), sample(nc), queries(3 * static_cast<std::size_t>(w));
    std::vector<Vec3> rays(w);
    for (std::uint32_t y = rows.begin(); y < rows.end(); ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        rays[x] = mul(r, tile_ray(dst, fp, x + 0.5, y + 0.5));
        for (int c = 0; c < 3; ++c) queries[3 * x + c] = static_cast<float>(rays[x][c]);
      }
      const std::vector<std::uint32_t> near = kk == 0 ? std::vector<std::uint32_t>{}
                                                      : direction_index_.nearest_k(queries, w, kk);
      float* row_out = out.data() + static_cast<std::size_t>(y) * w * nc;
      for (std::uint32_t x = 0; x < w; ++x) {
        const Vec3& wr = rays[x];
        if (!atlas_finite3(wr)) continue;
        std::fill(sums.begin(), sums.end(), 0.0f);
        double total = 0.0;
        bool primary = false;
        for (std::size_t ci = 0; ci < kk; ++ci) {
          const std::uint32_t t = near[x * kk + ci];
          const bool is_primary = ci == 0;
          if (t >= n) {
            if (is_primary) break;
            continue;
          }
          const Vec3& d = directions_[t];
          const double s = dot(d, wr);
          bool rejected = !(s > 1e-9);
          double u = 0.0, v = 0.0;
          if (!rejected) {
            u = c0 + f * dot(bases_[t][0], wr) / s;
            v = c0 - f * dot(bases_[t][1], wr) / s;
            if (u < 0.0 || v >= p || v < 0.0 || u >= p) rejected = true;
          }
          if (!rejected) {
            const double rho = std::sqrt((u - c0) * (u - c0) + (v - c0) * (v - c0));
            const double omega = std::clamp(0.5 + 0.5 * (feather_radius - rho) / 1.0, 0.0, 1.0);
            if (!(omega > 0.0)) continue;  // skipped, never a stop
            const auto tt = static_cast<std::uint32_t>(t);
            const double ox = static_cast<double>((tt % atlas_cols_) * patch_size_);
            const double oy = static_cast<double>((tt / atlas_cols_) * patch_size_);
            const float ax = static_cast<float>(u + ox) - 0.5f;
            const float ay = static_cast<float>(v + oy) - 0.5f;
            const std::int32_t x0 = floor_i32(ax), y0 = floor_i32(ay);
            const float tx = ax - static_cast<float>(x0), ty = ay - static_cast<float>(y0);
            const std::size_t xs[2] = {clamp_texel(x0, aw), clamp_texel(static_cast<std::int64_t>(x0) + 1, aw)};
            const std::size_t ys[2] = {clamp_texel(y0, ah), clamp_texel(static_cast<std::int64_t>(y0) + 1, ah)};
            const float cw[4] = {(1.0f - tx) * (1.0f - ty), tx * (1.0f - ty), (1.0f - tx) * ty, tx * ty};
            std::fill(sample.begin(), sample.end(), 0.0f);
            float used = 0.0f;
            for (int corner = 0; corner < 4; ++corner) {
              const float* px = atlas.data() + (ys[corner >> 1] * aw + xs[corner & 1]) * nc;
              if (std::isnan(px[0])) continue;
              used += cw[corner];
              for (std::size_t j = 0; j < nc; ++j) sample[j] += cw[corner] * px[j];
            }
            if (used == 0.0f) {
              rejected = true;
            } else {
              const float inv = 1.0f / used;
              const float wf = static_cast<float>(omega);
              for (std::size_t j = 0; j < nc; ++j) sums[j] += (sample[j] * inv) * wf;
              total += omega;
              if (is_primary) primary = true;
            }
          }
          if (rejected && is_primary) break;
        }
        if (primary && total > 0.0) {
          const float inv = static_cast<float>(1.0 / total);
          for (std::size_t j = 0; j < nc; ++j) row_out[x * nc + j] = sums[j] * inv;
        }
      }
    }
  });
  return out;
}

WarpMap SphericalTileRig::warp_to_atlas_with_rotation(const CameraIntrinsics& src,
                                                      const RotQuaternion& rot_src_from_world) const {
  const Mat3 r = rot_src_from_world.to_rotation_matrix();
  const auto [aw, ah] = atlas_size();
  const CameraIntrinsics tile = tile_camera();
  const auto tfp = tile.model.focal_principal();
  const std::uint32_t p = patch_size_;
  const std::size_t n = len();
  const double sw = src.width, sh = src.height;
  std::vector<float> coords = map_rows(aw, ah, [&](std::uint32_t y, std::span<float> row) {
    for (std::uint32_t x = 0; x < aw; ++x) {
      const std::size_t t = static_cast<std::size_t>(x / p) + static_cast<std::size_t>(y / p) * atlas_cols_;
      if (t >= n) continue;
      const Vec3 g = tile_ray(tile, tfp, (x % p) + 0.5, (y % p) + 0.5);
      const Vec3& er = bases_[t][0];
      const Vec3& eu = bases_[t][1];
      const Vec3& d = directions_[t];
      const Vec3 w{g[0] * er[0] + g[1] * eu[0] - g[2] * d[0], g[0] * er[1] + g[1] * eu[1] - g[2] * d[1],
                   g[0] * er[2] + g[1] * eu[2] - g[2] * d[2]};
      const auto px = src.ray_to_pixel(mul(r, w));
      if (!px) continue;
      const double sx = (*px)[0], sy = (*px)[1];
      if (sx >= 0.0 && sx < sw && sy >= 0.0 && sy < sh) {
        row[2 * x] = static_cast<float>(sx);
        row[2 * x + 1] = static_cast<float>(sy);
      }
    }
  });
  return WarpMap(aw, ah, std::move(coords));
}

namespace {

// The from-atlas map's rows, computed where they are wanted. Holds everything it reads (the tiles through
// the shared nearest-tile cache), so that the rig may change or go while the map lives.
class FromAtlasRows final : public camera::warp_map::WarpRows {
public:
  FromAtlasRows(const CameraIntrinsics& dst, const Mat3& r, std::shared_ptr<const NearestTileCache> cache,
                const camera::intrinsics::FocalPrincipal& tile, std::uint32_t patch_size, std::uint32_t atlas_cols)
      : dst_(dst), r_(r), cache_(std::move(cache)), w_(dst.width), h_(dst.height) {
    const std::size_t n = cache_->directions().size();
    origin_.resize(2 * n);
    for (std::size_t t = 0; t < n; ++t) {
      origin_[2 * t] = static_cast<double>((t % atlas_cols) * patch_size);
      origin_[2 * t + 1] = static_cast<double>((t / atlas_cols) * patch_size);
    }
    rower_.emplace(FromAtlasRow{r_, *cache_, cache_->directions(), cache_->bases(), origin_.data(), tile.cx, tile.cy,
                                tile.fx, tile.fy, static_cast<double>(patch_size), static_cast<std::uint32_t>(n)});
    lanes_ = orvane_core_base::numeric::simd::cpu_has_avx2();
    // How much the rotation can lengthen a ray, with its rounding: ‖R‖² ≤ 1 + g, g the largest row sum of
    // |RᵀR − I|.
    double g = 0.0;
    for (int i = 0; i < 3; ++i) {
      double row_sum = 0.0;
      for (int j = 0; j < 3; ++j) {
        const double rtr = r[0][i] * r[0][j] + r[1][i] * r[1][j] + r[2][i] * r[2][j];
        row_sum += std::abs(rtr - (i == j ? 1.0 : 0.0));
      }
      if (!(row_sum <= g)) g = row_sum;  // NaN kept
    }
    g_ = std::isfinite(g) ? g + 1e-15 : std::numeric_limits<double>::infinity();
    const bool pinhole = std::holds_alternative<camera::intrinsics::CameraModel::Pinhole>(dst.model.value) ||
                         std::holds_alternative<camera::intrinsics::CameraModel::SimplePinhole>(dst.model.value);
    // The row rays' kernel is compiled for FMA; ForceScalarKernels keeps it to its divisions.
    fast_rays_ = pinhole && lanes_ && orvane_core_base::numeric::cpu_has_avx2_fma();
    fma_ = fast_rays_ && orvane_core_base::numeric::use_avx2_fma();
    const auto dfp = dst.model.focal_principal();
    if (fast_rays_) {
      dxs_.resize(w_);
      for (std::size_t x = 0; x < dxs_.size(); ++x) dxs_[x] = (static_cast<double>(x) + 0.5 - dfp.cx) / dfp.fx;
      dys_.resize(h_);
      for (std::size_t y = 0; y < dys_.size(); ++y) dys_[y] = (static_cast<double>(y) + 0.5 - dfp.cy) / dfp.fy;
      // Pinhole rows share one norm bound, so the tiles whose inner ball lies inside their cell are known
      // before the rows start.
      const double slack = NearestTileCache::slack(excess(1.0 + 1e-15));
      plain_tiles_.resize(n);
      for (std::size_t t = 0; t < n; ++t)
        plain_tiles_[t] = inner_ball_in_cell(cache_->inner_dot(static_cast<std::uint32_t>(t)), slack,
                                             cache_->directions()[t], cache_->bases()[t], tile, patch_size);
      rower_->plain_tiles = plain_tiles_.data();
      rower_->plain_slack = slack;
    }
    // A view centred on its principal point has each pixel's ray mirrored across the centre lines: a
    // quarter of the rays are computed, the others copied with a sign changed.
    mirror_x_ = fast_rays_ && mirrored(dxs_);
    mirror_y_ = fast_rays_ && mirrored(dys_);
  }

  FromAtlasRows(const FromAtlasRows&) = delete;
  FromAtlasRows& operator=(const FromAtlasRows&) = delete;

  bool mirrored_rows() const override { return mirror_y_; }

  void fill(std::uint32_t begin, std::uint32_t end, float* rows, float* mirror) const override {
    // The camera batches of a row run on this thread, one model dispatch per row.
    const orvane_core_base::numeric::PoolTaskMark mark;
    const std::uint32_t w = w_;
    // Scratch kept by the thread from call to call: every value is written before it is read.
    thread_local std::vector<double> soa;
    thread_local std::vector<camera::Vec2> pixels;
    thread_local std::vector<Vec3> rays;
    if (soa.size() < 3 * std::size_t{w}) soa.resize(3 * std::size_t{w});
    if (!fast_rays_ && pixels.size() < w) pixels.resize(w), rays.resize(w);
    double* rx = soa.data();
    double* ry = rx + w;
    double* rz = ry + w;
    const std::uint32_t computed = mirror_x_ ? w - w / 2 : w;
    std::uint32_t previous = spatial::kNoNeighbor, previous_mirror = spatial::kNoNeighbor;
    // A pinhole ray's squared norm is 1 within a few roundings (1e-15 bounds them).
    double row_excess = excess(1.0 + 1e-15);
    const auto emit = [&](float* row, bool flip_y, std::uint32_t& guess) {
      if (lanes_)
        rower_->row_avx2(rx, ry, rz, w, flip_y, row_excess, row, guess);
      else
        rower_->row(rx, ry, rz, w, row, guess);
    };
    for (std::uint32_t y = begin; y < end; ++y) {
      if (fast_rays_) {
        const std::uint32_t done =
            fma_ ? pinhole_row_rays_avx2<true>(dxs_.data(), dys_[y], computed, rx, ry, rz, mirror_x_ ? w : 0)
                 : pinhole_row_rays_avx2<false>(dxs_.data(), dys_[y], computed, rx, ry, rz, mirror_x_ ? w : 0);
        if (mirror_x_) mirror_columns_avx2(rx, ry, rz, w, computed, done);
      } else {
        for (std::uint32_t x = 0; x < w; ++x) pixels[x] = {x + 0.5, y + 0.5};
        dst_.pixel_to_ray_batch(std::span<const camera::Vec2>(pixels.data(), w), std::span<Vec3>(rays.data(), w));
        // Rays with a NaN fail every test; an infinite one makes the bound infinite.
        double b = 0.0;
        for (std::uint32_t x = 0; x < w; ++x) {
          rx[x] = rays[x][0], ry[x] = rays[x][1], rz[x] = rays[x][2];
          const double n2 = rx[x] * rx[x] + ry[x] * ry[x] + rz[x] * rz[x];
          if (n2 > b) b = n2;
        }
        row_excess = excess(b * (1.0 + 1e-15));
      }
      emit(rows + 2 * std::size_t{w} * (y - begin), false, previous);
      // Mirrored rows only come with the lanes.
      if (mirror != nullptr) emit(mirror + 2 * std::size_t{w} * (end - 1 - y), true, previous_mirror);
    }
  }

private:
  // The excess over 1 of the squared norm of rays of squared norm at most b, rotated.
  double excess(double b) const { return b * (1.0 + g_) * (1.0 + 1e-14) - 1.0 + 1e-14; }

  CameraIntrinsics dst_;
  Mat3 r_;
  std::shared_ptr<const NearestTileCache> cache_;
  std::uint32_t w_, h_;
  std::vector<double> origin_, dxs_, dys_;
  std::vector<std::uint8_t> plain_tiles_;
  std::optional<FromAtlasRow> rower_;
  double g_ = 0.0;
  bool lanes_ = false, fast_rays_ = false, fma_ = false, mirror_x_ = false, mirror_y_ = false;
};

}  // namespace

WarpMap SphericalTileRig::warp_from_atlas_with_rotation(const CameraIntrinsics& dst,
                                                        const RotQuaternion& rot_world_from_dst) const {
  const std::size_t n = len();
  const std::uint32_t w = dst.width, h = dst.height;
  if (n == 0 || w == 0 || h == 0)
    return WarpMap(w, h, std::vector<float>(2 * static_cast<std::size_t>(w) * h, kNaN));
  const std::shared_ptr<const NearestTileCache> cache = nearest_tile_cache_.get_or_make(
      [&] { return std::make_shared<const NearestTileCache>(direction_index_, directions_, bases_); });
  // The rows are computed when the map is first read or remapped: a remap right away takes them band by
  // band from cache instead of storing all of them and reading them back.
  return WarpMap::deferred(w, h,
                           std::make_shared<const FromAtlasRows>(dst, rot_world_from_dst.to_rotation_matrix(), cache,
                                                                 tile_camera().model.focal_principal(), patch_size_,
                                                                 atlas_cols_));
}

}  // namespace orvane_core::spherical::tile_rig
