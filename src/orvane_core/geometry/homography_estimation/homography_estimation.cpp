#include "orvane_core/geometry/homography_estimation/homography_estimation.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <ranges>

#include <Eigen/Dense>

#include "orvane_core/geometry/eigen_mat3.hpp"
#include "orvane_core/geometry/epipolar_estimation/epipolar_estimation.hpp"
#include "orvane_core/geometry/focal_vote/prof.hpp"
#include "orvane_core/geometry/ransac/lo_ransac.hpp"
#include "orvane_core_base/geometry/primitives/null_space.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/hypot.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::geometry::homography_estimation {

namespace simd = orvane_core_base::numeric::simd;

namespace {

using Eigen9 = Eigen::Matrix<double, 9, 9>;

Eigen::Matrix3d em(const Mat3& m) { return to_eigen(m); }

// The adjugate over the determinant, shared by both scorers so that they see the same H⁻¹.
Mat3 inverse_by_adjugate(const Mat3& h, double det) {
  Mat3 a;
  a[0][0] = h[1][1] * h[2][2] - h[1][2] * h[2][1];
  a[0][1] = h[0][2] * h[2][1] - h[0][1] * h[2][2];
  a[0][2] = h[0][1] * h[1][2] - h[0][2] * h[1][1];
  a[1][0] = h[1][2] * h[2][0] - h[1][0] * h[2][2];
  a[1][1] = h[0][0] * h[2][2] - h[0][2] * h[2][0];
  a[1][2] = h[0][2] * h[1][0] - h[0][0] * h[1][2];
  a[2][0] = h[1][0] * h[2][1] - h[1][1] * h[2][0];
  a[2][1] = h[0][1] * h[2][0] - h[0][0] * h[2][1];
  a[2][2] = h[0][0] * h[1][1] - h[0][1] * h[1][0];
  for (auto& row : a)
    for (double& v : row) v /= det;
  return a;
}

double determinant(const Mat3& h) {
  return h[0][0] * (h[1][1] * h[2][2] - h[1][2] * h[2][1]) - h[0][1] * (h[1][0] * h[2][2] - h[1][2] * h[2][0]) +
         h[0][2] * (h[1][0] * h[2][1] - h[1][1] * h[2][0]);
}

inline double transfer_error(const Mat3& h, const Mat3& hi, const Point2& x, const Point2& y) {
  const double w1 = (h[2][0] * x[0] + h[2][1] * x[1]) + h[2][2];
  const double w2 = (hi[2][0] * y[0] + hi[2][1] * y[1]) + hi[2][2];
  if (std::fabs(w1) < 1e-12 || std::fabs(w2) < 1e-12) return INFINITY;
  const double fu = ((h[0][0] * x[0] + h[0][1] * x[1]) + h[0][2]) / w1 - y[0];
  const double fv = ((h[1][0] * x[0] + h[1][1] * x[1]) + h[1][2]) / w1 - y[1];
  const double bu = ((hi[0][0] * y[0] + hi[0][1] * y[1]) + hi[0][2]) / w2 - x[0];
  const double bv = ((hi[1][0] * y[0] + hi[1][1] * y[1]) + hi[1][2]) / w2 - x[1];
  return (fu * fu + fv * fv) + (bu * bu + bv * bv);
}

#pragma GCC push_options
#pragma GCC target("avx2")

// The four mask bytes of each four-bit lane pattern.
constexpr auto kMaskBytes = [] {
  std::array<std::array<std::uint8_t, 4>, 16> t{};
  for (unsigned b = 0; b < 16; ++b)
    for (unsigned k = 0; k < 4; ++k) t[b][k] = static_cast<std::uint8_t>((b >> k) & 1);
  return t;
}();

// One row of H in every lane, and (row0·a + row1·b) + row2 of four points.
struct Row4 {
  __m256d c0, c1, c2;
  explicit Row4(const std::array<double, 3>& r)
      : c0(_mm256_set1_pd(r[0])), c1(_mm256_set1_pd(r[1])), c2(_mm256_set1_pd(r[2])) {}
  __m256d dot(__m256d a, __m256d b) const {
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(c0, a), _mm256_mul_pd(c1, b)), c2);
  }
};

// Four points of an interleaved (x, y) list as coordinate lanes.
inline void coordinate_lanes(const Point2* p, __m256d& u, __m256d& v) {
  const __m256d lo = _mm256_loadu_pd(p[0].data()), hi = _mm256_loadu_pd(p[2].data());
  u = _mm256_permute4x64_pd(_mm256_unpacklo_pd(lo, hi), 0xD8);
  v = _mm256_permute4x64_pd(_mm256_unpackhi_pd(lo, hi), 0xD8);
}

// The largest finite |coordinate| of both lists (0 when none is finite), and whether all are finite.
struct CoordinateRange {
  double scale = 0.0;
  bool finite = true;
};

CoordinateRange coordinate_range(const Point2* x, const Point2* y, std::size_t n) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d inf = _mm256_set1_pd(INFINITY);
  __m256d top[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  __m256d bad = _mm256_setzero_pd();
  auto take = [&](__m256d& t, const Point2* p) {
    const __m256d m = _mm256_andnot_pd(sign, _mm256_loadu_pd(p->data()));
    const __m256d ok = _mm256_cmp_pd(m, inf, _CMP_LT_OQ);
    t = _mm256_max_pd(t, _mm256_and_pd(m, ok));
    bad = _mm256_or_pd(bad, _mm256_xor_pd(ok, _mm256_castsi256_pd(_mm256_set1_epi64x(-1))));
  };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    take(top[0], x + i);
    take(top[1], x + i + 2);
    take(top[2], y + i);
    take(top[3], y + i + 2);
  }
  alignas(32) double t[4];
  _mm256_store_pd(t, _mm256_max_pd(_mm256_max_pd(top[0], top[1]), _mm256_max_pd(top[2], top[3])));
  CoordinateRange r{std::max(std::max(t[0], t[1]), std::max(t[2], t[3])), _mm256_movemask_pd(bad) == 0};
  for (; i < n; ++i)
    for (const double c : {x[i][0], x[i][1], y[i][0], y[i][1]}) {
      if (std::fabs(c) < INFINITY)
        r.scale = std::max(r.scale, std::fabs(c));
      else
        r.finite = false;
    }
  return r;
}

// Both lists as coordinate columns (x₀, x₁ of image 1, then y₀, y₁ of image 2) in double and in single
// precision, for the scorer's plain loads, and their coordinate range; the columns live in the buffers
// given, grown when too short.
struct CoordinateColumns {
  const double* values = nullptr;
  const float* singles = nullptr;
  std::size_t n = 0;
  CoordinateRange range;
  CoordinateColumns(const Point2* x, const Point2* y, std::size_t count, std::vector<double>& doubles,
                    std::vector<float>& floats)
      : n(count) {
    if (doubles.size() < 4 * n) doubles.resize(4 * n);
    if (floats.size() < 4 * n) floats.resize(4 * n);
    double* out = doubles.data();
    float* low = floats.data();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      __m256d c[4];
      coordinate_lanes(x + i, c[0], c[1]);
      coordinate_lanes(y + i, c[2], c[3]);
      for (std::size_t k = 0; k < 4; ++k) {
        _mm256_storeu_pd(out + k * n + i, c[k]);
        _mm_storeu_ps(low + k * n + i, _mm256_cvtpd_ps(c[k]));
      }
    }
    for (; i < n; ++i) {
      const double c[4] = {x[i][0], x[i][1], y[i][0], y[i][1]};
      for (std::size_t k = 0; k < 4; ++k) {
        out[k * n + i] = c[k];
        low[k * n + i] = static_cast<float>(c[k]);
      }
    }
    values = out;
    singles = low;
    range = coordinate_range(x, y, n);
  }
  const double* column(std::size_t k) const { return values + k * n; }
  const float* single_column(std::size_t k) const { return singles + k * n; }
};

// Most correspondences are far from the bound, so their side of it is settled without the four
// divisions: with u = p·(x, 1) and w = h₂·(x, 1) as the scorer forms them, the forward part is
// ((u − y·w)/w)² summed over both coordinates, and the test e ≤ b becomes a comparison of products,
// lhs = |u₁ − y·w₁|²·w₂² + |u₂ − x·w₂|²·w₁² against b·w₁²·w₂². Those products differ from the scorer's
// quotients by a few rounding errors of the coordinates' size (`scale` bounds every finite coordinate),
// and `margin` bounds that difference with room to spare: a lane beyond bound + margin is certainly an
// outlier, one below bound − margin certainly an inlier, and only a lane in between is scored with the
// scorer's own divisions. Lanes with |w| above 2^100 or not a number are never settled early, and the
// early decisions are off for a bound or scale outside [2^-400, 2^400] (no product then over- or
// underflows where it matters), so the mask and count are the scorer's exactly.
struct Settle {
  double above = INFINITY, below = -INFINITY;
  Settle(double bound, double scale) {
    const double root = std::sqrt(bound);
    const double tau = (scale + 2.0 * root + 1.0) * 0x1p-50;
    const double margin = 8.0 * tau * (2.1 * root + tau) + (bound + 1.0) * 0x1p-48;
    const bool usable = bound >= 0x1p-400 && bound <= 0x1p400 && scale <= 0x1p400;
    if (usable) {
      above = bound + margin;
      below = bound - margin;
    }
  }
};

// The same comparison first in single precision, eight correspondences at a time, with bounds instead
// of values. Single-precision coordinates and entries of H are within 2^-24 of the doubles, so for
// coordinates up to `scale` a dot product u is within 2^-21·P of its exact value, P the larger
// |h_k0|·scale + |h_k1|·scale + |h_k2| of its two rows, w within 2^-21·W, and u − y·w within
// E = 2^-21·P + 2^-20·scale·W plus 2^-24 of itself. A lane whose lower bound is past the settling bound
// above (or whose upper bound is below `below`) is decided; any other lane, and every lane with |w| under
// 2^-20, goes to the double-precision comparison. The bounds hold without overflow or underflow that
// matters while scale ≤ 2^40, W ≤ 2^16, P ≤ 2^60 and the settling bounds lie in [2^-30, 2^40]; otherwise
// this stage is skipped.
struct SingleStage {
  bool usable = false;
  float e = 0.0f, ew = 0.0f;  // E and 2^-21·W, rounded up
};

SingleStage single_stage(const Mat3& h, double scale) {
  const double p = std::max(std::fabs(h[0][0]) + std::fabs(h[0][1]), std::fabs(h[1][0]) + std::fabs(h[1][1])) * scale +
                   std::max(std::fabs(h[0][2]), std::fabs(h[1][2]));
  const double w = (std::fabs(h[2][0]) + std::fabs(h[2][1])) * scale + std::fabs(h[2][2]);
  SingleStage out;
  if (!(scale <= 0x1p40 && w <= 0x1p16 && p <= 0x1p60)) return out;
  const double e = (p * 0x1p-21 + scale * w * 0x1p-20 + 0x1p-128) * (1.0 + 0x1p-10);
  out.e = static_cast<float>(e * (1.0 + 0x1p-20));
  out.ew = static_cast<float>((w * 0x1p-21 + 0x1p-128) * (1.0 + 0x1p-10) * (1.0 + 0x1p-20));
  out.usable = true;
  return out;
}

// The bits of four correspondences from their double lanes: the settling comparison, else the scorer's
// own divisions.
struct DoubleStage {
  __m256d sign, tiny, huge, inf, lim, above, below;
  Row4 h0, h1, h2, g0, g1, g2;
  DoubleStage(const Mat3& h, const Mat3& hi, double bound, const Settle& settle)
      : sign(_mm256_set1_pd(-0.0)), tiny(_mm256_set1_pd(1e-12)), huge(_mm256_set1_pd(0x1p100)),
        inf(_mm256_set1_pd(INFINITY)), lim(_mm256_set1_pd(bound)), above(_mm256_set1_pd(settle.above)),
        below(_mm256_set1_pd(settle.below)), h0(h[0]), h1(h[1]), h2(h[2]), g0(hi[0]), g1(hi[1]), g2(hi[2]) {}

  int bits(__m256d x0, __m256d x1, __m256d y0, __m256d y1) const {
    const __m256d w1 = h2.dot(x0, x1), pu = h0.dot(x0, x1), pv = h1.dot(x0, x1);
    const __m256d m1 = _mm256_andnot_pd(sign, w1);
    const __m256d small1 = _mm256_cmp_pd(m1, tiny, _CMP_LT_OQ);
    const __m256d ok1 = _mm256_cmp_pd(m1, huge, _CMP_LE_OQ);
    const __m256d nu = _mm256_sub_pd(pu, _mm256_mul_pd(y0, w1)), nv = _mm256_sub_pd(pv, _mm256_mul_pd(y1, w1));
    const __m256d l1 = _mm256_add_pd(_mm256_mul_pd(nu, nu), _mm256_mul_pd(nv, nv));
    const __m256d a1 = _mm256_mul_pd(w1, w1);
    // The backward part is never negative, so four points whose forward part alone is past the bound
    // are outliers whatever it is.
    const __m256d out1 =
        _mm256_or_pd(small1, _mm256_and_pd(ok1, _mm256_cmp_pd(l1, _mm256_mul_pd(a1, above), _CMP_GT_OQ)));
    if (_mm256_movemask_pd(out1) == 0xF) return 0;
    const __m256d w2 = g2.dot(y0, y1), qu = g0.dot(y0, y1), qv = g1.dot(y0, y1);
    const __m256d m2 = _mm256_andnot_pd(sign, w2);
    const __m256d small = _mm256_or_pd(small1, _mm256_cmp_pd(m2, tiny, _CMP_LT_OQ));
    const __m256d ok = _mm256_and_pd(ok1, _mm256_cmp_pd(m2, huge, _CMP_LE_OQ));
    const __m256d mu = _mm256_sub_pd(qu, _mm256_mul_pd(x0, w2)), mv = _mm256_sub_pd(qv, _mm256_mul_pd(x1, w2));
    const __m256d l2 = _mm256_add_pd(_mm256_mul_pd(mu, mu), _mm256_mul_pd(mv, mv));
    const __m256d a2 = _mm256_mul_pd(w2, w2);
    const __m256d lhs = _mm256_add_pd(_mm256_mul_pd(l1, a2), _mm256_mul_pd(l2, a1));
    const __m256d both = _mm256_mul_pd(a1, a2);
    const __m256d in = _mm256_andnot_pd(
        small, _mm256_and_pd(ok, _mm256_cmp_pd(lhs, _mm256_mul_pd(both, below), _CMP_LT_OQ)));
    const __m256d out =
        _mm256_or_pd(small, _mm256_and_pd(ok, _mm256_cmp_pd(lhs, _mm256_mul_pd(both, above), _CMP_GT_OQ)));
    if (_mm256_movemask_pd(_mm256_or_pd(in, out)) == 0xF) [[likely]]
      return _mm256_movemask_pd(in);
    const __m256d fu = _mm256_sub_pd(_mm256_div_pd(pu, w1), y0);
    const __m256d fv = _mm256_sub_pd(_mm256_div_pd(pv, w1), y1);
    const __m256d bu = _mm256_sub_pd(_mm256_div_pd(qu, w2), x0);
    const __m256d bv = _mm256_sub_pd(_mm256_div_pd(qv, w2), x1);
    __m256d e = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(fu, fu), _mm256_mul_pd(fv, fv)),
                              _mm256_add_pd(_mm256_mul_pd(bu, bu), _mm256_mul_pd(bv, bv)));
    e = _mm256_blendv_pd(e, inf, small);
    return _mm256_movemask_pd(_mm256_cmp_pd(e, lim, _CMP_LE_OQ));
  }
};

// One row of H in single precision, and its (row0·a + row1·b) + row2 of eight points.
struct Row8 {
  __m256 c0, c1, c2;
  explicit Row8(const std::array<double, 3>& r)
      : c0(_mm256_set1_ps(static_cast<float>(r[0]))), c1(_mm256_set1_ps(static_cast<float>(r[1]))),
        c2(_mm256_set1_ps(static_cast<float>(r[2]))) {}
  __m256 dot(__m256 a, __m256 b) const {
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(c0, a), _mm256_mul_ps(c1, b)), c2);
  }
};

// |v| less its error bound `err` (not below 0) and |v| plus it, with 2^-22 of |v| for the rounding of v
// itself and of these steps; and a² + b².
inline __m256 lower8(__m256 v, __m256 err) {
  const __m256 m = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
  return _mm256_max_ps(_mm256_sub_ps(_mm256_mul_ps(m, _mm256_set1_ps(1.0f - 0x1p-22f)), err), _mm256_setzero_ps());
}
inline __m256 upper8(__m256 v, __m256 err) {
  const __m256 m = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
  return _mm256_add_ps(_mm256_mul_ps(m, _mm256_set1_ps(1.0f + 0x1p-22f)), err);
}
inline __m256 squares8(__m256 a, __m256 b) { return _mm256_add_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b)); }

// Mask bytes and the running count of a scoring.
struct MaskOut {
  std::uint8_t* mask;
  std::size_t count = 0;
  void put(std::size_t i, int bits) {
    std::memcpy(mask + i, kMaskBytes[static_cast<std::size_t>(bits)].data(), 4);
    count += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(bits)));
  }
};

// With a `bar` above 0 it stops once the points left cannot lift the count above the bar, returning a
// count not above it (the mask then partly written).
std::size_t score_columns(const Mat3& h, const Mat3& hi, const CoordinateColumns& c, double bound,
                          const Settle& settle, std::uint8_t* mask, std::size_t bar) {
  const std::size_t n = c.n;
  const double *x0 = c.column(0), *x1 = c.column(1), *y0 = c.column(2), *y1 = c.column(3);
  const DoubleStage stage(h, hi, bound, settle);
  MaskOut out{mask};
  const SingleStage fwd = single_stage(h, c.range.scale), bwd = single_stage(hi, c.range.scale);
  const bool single = fwd.usable && bwd.usable && settle.below >= 0x1p-30 && settle.above <= 0x1p40;
  std::size_t i = 0;
  if (single) {
    const float *f0 = c.single_column(0), *f1 = c.single_column(1), *f2 = c.single_column(2),
                *f3 = c.single_column(3);
    const Row8 h0(h[0]), h1(h[1]), h2(h[2]), g0(hi[0]), g1(hi[1]), g2(hi[2]);
    const __m256 sign = _mm256_set1_ps(-0.0f), least = _mm256_set1_ps(0x1p-20f);
    const __m256 e1 = _mm256_set1_ps(fwd.e), ew1 = _mm256_set1_ps(fwd.ew);
    const __m256 e2 = _mm256_set1_ps(bwd.e), ew2 = _mm256_set1_ps(bwd.ew);
    const __m256 above = _mm256_set1_ps(static_cast<float>(settle.above * (1.0 + 0x1p-18)));
    const __m256 below = _mm256_set1_ps(static_cast<float>(settle.below * (1.0 - 0x1p-18)));
    for (; i + 8 <= n; i += 8) {
      if (out.count + (n - i) <= bar) return out.count;
      const __m256 u0 = _mm256_loadu_ps(f0 + i), u1 = _mm256_loadu_ps(f1 + i);
      const __m256 v0 = _mm256_loadu_ps(f2 + i), v1 = _mm256_loadu_ps(f3 + i);
      const __m256 w1 = h2.dot(u0, u1);
      const __m256 nu = _mm256_sub_ps(h0.dot(u0, u1), _mm256_mul_ps(v0, w1));
      const __m256 nv = _mm256_sub_ps(h1.dot(u0, u1), _mm256_mul_ps(v1, w1));
      const __m256 wide1 = _mm256_cmp_ps(_mm256_andnot_ps(sign, w1), least, _CMP_GE_OQ);
      const __m256 top1 = upper8(w1, ew1), a1 = _mm256_mul_ps(top1, top1);
      const __m256 low1 = squares8(lower8(nu, e1), lower8(nv, e1));
      const int out1 =
          _mm256_movemask_ps(_mm256_and_ps(wide1, _mm256_cmp_ps(low1, _mm256_mul_ps(a1, above), _CMP_GT_OQ)));
      if (out1 == 0xFF) {
        std::memset(mask + i, 0, 8);
        continue;
      }
      const __m256 w2 = g2.dot(v0, v1);
      const __m256 mu = _mm256_sub_ps(g0.dot(v0, v1), _mm256_mul_ps(u0, w2));
      const __m256 mv = _mm256_sub_ps(g1.dot(v0, v1), _mm256_mul_ps(u1, w2));
      const __m256 wide = _mm256_and_ps(wide1, _mm256_cmp_ps(_mm256_andnot_ps(sign, w2), least, _CMP_GE_OQ));
      const __m256 top2 = upper8(w2, ew2), a2 = _mm256_mul_ps(top2, top2);
      const __m256 low2 = squares8(lower8(mu, e2), lower8(mv, e2));
      const __m256 out_sum = _mm256_cmp_ps(_mm256_add_ps(_mm256_mul_ps(low1, a2), _mm256_mul_ps(low2, a1)),
                                           _mm256_mul_ps(_mm256_mul_ps(a1, a2), above), _CMP_GT_OQ);
      const __m256 bot1 = lower8(w1, ew1), bot2 = lower8(w2, ew2);
      const __m256 b1 = _mm256_mul_ps(bot1, bot1), b2 = _mm256_mul_ps(bot2, bot2);
      const __m256 high1 = squares8(upper8(nu, e1), upper8(nv, e1));
      const __m256 high2 = squares8(upper8(mu, e2), upper8(mv, e2));
      const __m256 in_sum = _mm256_cmp_ps(_mm256_add_ps(_mm256_mul_ps(high1, b2), _mm256_mul_ps(high2, b1)),
                                          _mm256_mul_ps(_mm256_mul_ps(b1, b2), below), _CMP_LT_OQ);
      const int in = _mm256_movemask_ps(_mm256_and_ps(wide, in_sum));
      const int decided = in | out1 | _mm256_movemask_ps(_mm256_and_ps(wide, out_sum));
      for (std::size_t half = 0; half < 2; ++half) {
        const std::size_t at = i + 4 * half;
        if (((decided >> (4 * half)) & 0xF) == 0xF)
          out.put(at, (in >> (4 * half)) & 0xF);
        else
          out.put(at, stage.bits(_mm256_loadu_pd(x0 + at), _mm256_loadu_pd(x1 + at), _mm256_loadu_pd(y0 + at),
                                 _mm256_loadu_pd(y1 + at)));
      }
    }
  }
  for (; i + 4 <= n; i += 4) {
    if (out.count + (n - i) <= bar) return out.count;
    out.put(i, stage.bits(_mm256_loadu_pd(x0 + i), _mm256_loadu_pd(x1 + i), _mm256_loadu_pd(y0 + i),
                          _mm256_loadu_pd(y1 + i)));
  }
  std::size_t count = out.count;
  for (; i < n; ++i) {
    const bool in = transfer_error(h, hi, {x0[i], x1[i]}, {y0[i], y1[i]}) <= bound;
    mask[i] = in ? 1 : 0;
    count += in ? 1 : 0;
  }
  return count;
}

#pragma GCC pop_options

// Σ r1·r1ᵀ + r2·r2ᵀ over the two DLT rows of each pair, r1 = (a, 0, s) and r2 = (0, a, t) in blocks
// of three, with a = (−x₀, −x₁, −1), s = y₀·(x₀, x₁, 1) and t = y₁·(x₀, x₁, 1). Only the blocks where a
// row pair can be non-zero are summed, in pair order: a product with a structural zero adds a signed
// zero, which leaves a sum started at +0 unchanged, so every entry has the bits of the full 81-entry
// sum. The (a, a) block serves both diagonal blocks; the matrix is symmetric and is mirrored.
struct NormalBlocks {
  double aa[3][4], as[3][4], at[3][4], st[3][4];  // [row][column]; the fourth column is unused
};

// The pairs are normalised as they are read: x = (p − c)·s in each set's frame, as the normalised lists
// hold them.
inline Point2 in_frame(const Point2& p, const epipolar_estimation::HartleyFrame& f) {
  return {(p[0] - f.cx) * f.s, (p[1] - f.cy) * f.s};
}

void normal_blocks(std::span<const Point2> p1, std::span<const Point2> p2, const epipolar_estimation::HartleyFrame& f1,
                   const epipolar_estimation::HartleyFrame& f2, NormalBlocks& b) {
  b = NormalBlocks{};
  for (std::size_t i = 0; i < p1.size(); ++i) {
    const Point2 x = in_frame(p1[i], f1);
    const Point2 y = in_frame(p2[i], f2);
    const double a[3] = {-x[0], -x[1], -1.0};
    const double s[3] = {y[0] * x[0], y[0] * x[1], y[0]};
    const double t[3] = {y[1] * x[0], y[1] * x[1], y[1]};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        b.aa[r][c] += a[r] * a[c];
        b.as[r][c] += a[r] * s[c];
        b.at[r][c] += a[r] * t[c];
        b.st[r][c] += s[r] * s[c] + t[r] * t[c];
      }
  }
}

#pragma GCC push_options
#pragma GCC target("avx2")

// The same sums, a block row per four-lane register: every lane does the scalar entry's operations.
void normal_blocks_avx2(std::span<const Point2> p1, std::span<const Point2> p2,
                        const epipolar_estimation::HartleyFrame& f1, const epipolar_estimation::HartleyFrame& f2,
                        NormalBlocks& b) {
  __m256d aa[3], as[3], at[3], st[3];
  for (int r = 0; r < 3; ++r) aa[r] = as[r] = at[r] = st[r] = _mm256_setzero_pd();
  for (std::size_t i = 0; i < p1.size(); ++i) {
    const Point2 x{(p1[i][0] - f1.cx) * f1.s, (p1[i][1] - f1.cy) * f1.s};
    const Point2 y{(p2[i][0] - f2.cx) * f2.s, (p2[i][1] - f2.cy) * f2.s};
    const double a[3] = {-x[0], -x[1], -1.0};
    const double s[3] = {y[0] * x[0], y[0] * x[1], y[0]};
    const double t[3] = {y[1] * x[0], y[1] * x[1], y[1]};
    const __m256d va = _mm256_setr_pd(a[0], a[1], a[2], 0.0);
    const __m256d vs = _mm256_setr_pd(s[0], s[1], s[2], 0.0);
    const __m256d vt = _mm256_setr_pd(t[0], t[1], t[2], 0.0);
    for (int r = 0; r < 3; ++r) {
      const __m256d ar = _mm256_set1_pd(a[r]);
      aa[r] = _mm256_add_pd(aa[r], _mm256_mul_pd(ar, va));
      as[r] = _mm256_add_pd(as[r], _mm256_mul_pd(ar, vs));
      at[r] = _mm256_add_pd(at[r], _mm256_mul_pd(ar, vt));
      st[r] = _mm256_add_pd(st[r], _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(s[r]), vs),
                                                 _mm256_mul_pd(_mm256_set1_pd(t[r]), vt)));
    }
  }
  for (int r = 0; r < 3; ++r) {
    _mm256_storeu_pd(b.aa[r], aa[r]);
    _mm256_storeu_pd(b.as[r], as[r]);
    _mm256_storeu_pd(b.at[r], at[r]);
    _mm256_storeu_pd(b.st[r], st[r]);
  }
}

#pragma GCC pop_options

Eigen9 matrix_of(const NormalBlocks& b) {
  Eigen9 m = Eigen9::Zero();
  for (int r = 0; r < 3; ++r)
    for (int c = r; c < 3; ++c) {
      m(r, c) = m(c, r) = b.aa[r][c];
      m(3 + r, 3 + c) = m(3 + c, 3 + r) = b.aa[r][c];
      m(6 + r, 6 + c) = m(6 + c, 6 + r) = b.st[r][c];
    }
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      m(r, 6 + c) = m(6 + c, r) = b.as[r][c];
      m(3 + r, 6 + c) = m(6 + c, 3 + r) = b.at[r][c];
    }
  return m;
}

Eigen9 normal_matrix(std::span<const Point2> p1, std::span<const Point2> p2, const epipolar_estimation::HartleyFrame& f1,
                     const epipolar_estimation::HartleyFrame& f2) {
  NormalBlocks b;
  if (simd::cpu_has_avx2())
    normal_blocks_avx2(p1, p2, f1, f2, b);
  else
    normal_blocks(p1, p2, f1, f2, b);
  return matrix_of(b);
}

// The eigenvector of the smallest eigenvalue of a finite normal matrix with a positive eigenvalue.
std::optional<Eigen::Matrix<double, 9, 1>> smallest_eigenvector(const Eigen9& m) {
  if (!m.allFinite()) return std::nullopt;
  const Eigen::SelfAdjointEigenSolver<Eigen9> solver(m);
  if (solver.info() != Eigen::Success || !(solver.eigenvalues().maxCoeff() > 0.0)) return std::nullopt;
  return solver.eigenvectors().col(0);
}

// H = T₂⁻¹·Hn·T₁ scaled to unit Frobenius norm, or nothing.
std::optional<Mat3> denormalized(const Eigen::Matrix<double, 9, 1>& h, const epipolar_estimation::HartleyFrame& f1,
                                 const epipolar_estimation::HartleyFrame& f2) {
  Eigen::Matrix3d hn;
  hn << h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7), h(8);
  const Eigen::Matrix3d t1 = em(f1.transform), t2 = em(f2.transform);
  const double det2 = t2.determinant();
  if (det2 == 0.0) return std::nullopt;
  const Eigen::Matrix3d hm = t2.inverse() * hn * t1;
  const double s = hm.norm();
  if (!(s >= 1e-300) || !hm.allFinite()) return std::nullopt;
  const Eigen::Matrix3d out = hm / s;
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = out(i, j);
  return r;
}

#pragma GCC push_options
#pragma GCC target("avx2")

// A fit's correspondences gathered in list order, with the sums hartley_frames_pair forms of them (each
// coordinate added in list order).
struct FitPairs {
  std::vector<Point2> a, b;
  std::size_t n = 0;
  double sums[4] = {};  // Σ a₀, Σ a₁, Σ b₀, Σ b₁

  // The pairs at `indexes`, in that order.
  template <class Indexes>
  void gather(const Point2* p1, const Point2* p2, const Indexes& indexes, std::size_t count) {
    if (a.size() < count) {
      a.resize(count);
      b.resize(count);
    }
    __m128d sa = _mm_setzero_pd(), sb = _mm_setzero_pd();
    std::size_t k = 0;
    for (const std::size_t i : indexes) {
      const __m128d u = _mm_loadu_pd(p1[i].data()), v = _mm_loadu_pd(p2[i].data());
      _mm_storeu_pd(a[k].data(), u);
      _mm_storeu_pd(b[k].data(), v);
      sa = _mm_add_pd(sa, u);
      sb = _mm_add_pd(sb, v);
      ++k;
    }
    n = k;
    _mm_storeu_pd(sums, sa);
    _mm_storeu_pd(sums + 2, sb);
  }
};

// What an estimation keeps between calls on its thread, so that the next call reuses the same pages
// (freed blocks at the top of the heap go back to the system, and touching them again faults a page at
// a time).
struct EstimateScratch {
  std::vector<double> doubles;
  std::vector<float> floats;
  FitPairs pairs;
};

// normal_blocks_avx2's sums from rows written first, a block of correspondences at a time: a row holds
// p = (x₀, x₁, 1), s = y₀·p and t = y₁·p in the sets' frames, so a block row is a broadcast entry times a
// plain load. With a = −p, a[r]·a = x_r·p exactly, and adding a[r]·s = −(x_r·s) is subtracting x_r·s:
// the same bits, lane by lane.
void normal_blocks_from_rows(const FitPairs& f, const epipolar_estimation::HartleyFrame& f1,
                             const epipolar_estimation::HartleyFrame& f2, NormalBlocks& out) {
  constexpr std::size_t kBlock = 64;
  alignas(32) double rows[kBlock * 10];
  for (std::size_t k = 0; k < kBlock; ++k) {
    rows[10 * k + 2] = 1.0;
    rows[10 * k + 9] = 0.0;
  }
  const __m128d c1 = _mm_setr_pd(f1.cx, f1.cy), s1 = _mm_set1_pd(f1.s);
  const __m128d c2 = _mm_setr_pd(f2.cx, f2.cy), s2 = _mm_set1_pd(f2.s);
  __m256d aa0 = _mm256_setzero_pd(), aa1 = aa0, as0 = aa0, as1 = aa0, as2 = aa0, at0 = aa0, at1 = aa0,
          at2 = aa0, st0 = aa0, st1 = aa0, st2 = aa0;
  for (std::size_t first = 0; first < f.n; first += kBlock) {
    const std::size_t count = std::min(kBlock, f.n - first);
    for (std::size_t k = 0; k < count; ++k) {
      double* r = rows + 10 * k;
      const __m128d x = _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(f.a[first + k].data()), c1), s1);
      const __m128d y = _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(f.b[first + k].data()), c2), s2);
      _mm_store_pd(r, x);
      _mm_storeu_pd(r + 3, _mm_mul_pd(_mm_movedup_pd(y), x));
      _mm_store_sd(r + 5, y);
      _mm_store_pd(r + 6, _mm_mul_pd(_mm_unpackhi_pd(y, y), x));
      _mm_storeh_pd(r + 8, y);
    }
    // Two sweeps over the block, so that every running sum stays in a register.
    for (std::size_t k = 0; k < count; ++k) {
      const double* r = rows + 10 * k;
      const __m256d p = _mm256_loadu_pd(r), sv = _mm256_loadu_pd(r + 3), tv = _mm256_loadu_pd(r + 6);
      const __m256d x0 = _mm256_broadcast_sd(r), x1 = _mm256_broadcast_sd(r + 1);
      aa0 = _mm256_add_pd(aa0, _mm256_mul_pd(x0, p));
      aa1 = _mm256_add_pd(aa1, _mm256_mul_pd(x1, p));
      as0 = _mm256_sub_pd(as0, _mm256_mul_pd(x0, sv));
      as1 = _mm256_sub_pd(as1, _mm256_mul_pd(x1, sv));
      as2 = _mm256_sub_pd(as2, sv);
      at0 = _mm256_sub_pd(at0, _mm256_mul_pd(x0, tv));
      at1 = _mm256_sub_pd(at1, _mm256_mul_pd(x1, tv));
      at2 = _mm256_sub_pd(at2, tv);
    }
    for (std::size_t k = 0; k < count; ++k) {
      const double* r = rows + 10 * k;
      const __m256d sv = _mm256_loadu_pd(r + 3), tv = _mm256_loadu_pd(r + 6);
      st0 = _mm256_add_pd(st0, _mm256_add_pd(_mm256_mul_pd(_mm256_broadcast_sd(r + 3), sv),
                                             _mm256_mul_pd(_mm256_broadcast_sd(r + 6), tv)));
      st1 = _mm256_add_pd(st1, _mm256_add_pd(_mm256_mul_pd(_mm256_broadcast_sd(r + 4), sv),
                                             _mm256_mul_pd(_mm256_broadcast_sd(r + 7), tv)));
      st2 = _mm256_add_pd(st2, _mm256_add_pd(_mm256_mul_pd(_mm256_broadcast_sd(r + 5), sv),
                                             _mm256_mul_pd(_mm256_broadcast_sd(r + 8), tv)));
    }
  }
  _mm256_storeu_pd(out.aa[0], aa0);
  _mm256_storeu_pd(out.aa[1], aa1);
  // The third block row sums p itself; of it only the count n is read (the matrix is mirrored from
  // the upper triangle), and n ones add up to n exactly.
  out.aa[2][0] = out.aa[2][1] = out.aa[2][3] = 0.0;
  out.aa[2][2] = static_cast<double>(f.n);
  _mm256_storeu_pd(out.as[0], as0);
  _mm256_storeu_pd(out.as[1], as1);
  _mm256_storeu_pd(out.as[2], as2);
  _mm256_storeu_pd(out.at[0], at0);
  _mm256_storeu_pd(out.at[1], at1);
  _mm256_storeu_pd(out.at[2], at2);
  _mm256_storeu_pd(out.st[0], st0);
  _mm256_storeu_pd(out.st[1], st1);
  _mm256_storeu_pd(out.st[2], st2);
}

#pragma GCC pop_options

// The general DLT (more than four pairs, all finite) of gathered pairs: the same frames, matrix and
// solve as homography_dlt.
std::optional<Mat3> dlt_of_gathered(FitPairs& f) {
  const double n = static_cast<double>(f.n);
  const double ax = f.sums[0] / n, ay = f.sums[1] / n, bx = f.sums[2] / n, by = f.sums[3] / n;
  double sa = 0.0, sb = 0.0;
  epipolar_estimation::paired_distance_sums(std::span(f.a.data(), f.n), ax, ay, std::span(f.b.data(), f.n), bx, by,
                                            sa, sb);
  const auto f1 = epipolar_estimation::hartley_frame_from_sums(f.n, ax, ay, sa);
  const auto f2 = epipolar_estimation::hartley_frame_from_sums(f.n, bx, by, sb);
  if (!f1 || !f2) return std::nullopt;
  NormalBlocks b;
  normal_blocks_from_rows(f, *f1, *f2, b);
  const auto h = smallest_eigenvector(matrix_of(b));
  if (!h) return std::nullopt;
  return denormalized(*h, *f1, *f2);
}


bool all_finite(std::span<const Point2> points1, std::span<const Point2> points2) {
  for (std::size_t i = 0; i < points1.size(); ++i)
    if (!std::isfinite(points1[i][0]) || !std::isfinite(points1[i][1]) || !std::isfinite(points2[i][0]) ||
        !std::isfinite(points2[i][1]))
      return false;
  return true;
}

// The four-point solve: the eight constraint rows in the sets' frames and their null vector.
bool four_point_null(std::span<const Point2> points1, std::span<const Point2> points2,
                     const epipolar_estimation::HartleyFrame& f1, const epipolar_estimation::HartleyFrame& f2,
                     Eigen::Matrix<double, 9, 1>& h) {
  orvane_core_base::geometry::Rows8x9 rows{};
  for (std::size_t i = 0; i < 4; ++i) {
    const Point2 x = in_frame(points1[i], f1);
    const Point2 y = in_frame(points2[i], f2);
    rows[2 * i] = {-x[0], -x[1], -1.0, 0.0, 0.0, 0.0, y[0] * x[0], y[0] * x[1], y[0]};
    rows[2 * i + 1] = {0.0, 0.0, 0.0, -x[0], -x[1], -1.0, y[1] * x[0], y[1] * x[1], y[1]};
  }
  const auto v = orvane_core_base::geometry::null9_from_8rows(rows);
  if (!v) return false;
  for (int k = 0; k < 9; ++k) h(k) = (*v)[static_cast<std::size_t>(k)];
  return true;
}

}  // namespace

namespace {

// The checks every scorer starts with: a singular H scores nothing; otherwise `body(H⁻¹)` scores.
template <class Body>
std::size_t score_with_inverse(const Mat3& h, std::span<const Point2> points1, std::span<const Point2> points2,
                               std::span<std::uint8_t> mask, Body&& body) {
  const std::size_t n = points1.size();
  ORVANE_CHECK(points2.size() >= n && mask.size() >= n, "score_h: point or mask list too short");
  const double det = determinant(h);
  if (det == 0.0) {
    std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(n), 0);
    return 0;
  }
  return body(inverse_by_adjugate(h, det));
}

}  // namespace

std::size_t score_h_scalar(const Mat3& h, std::span<const Point2> points1, std::span<const Point2> points2,
                           double max_error_sq, std::span<std::uint8_t> mask) {
  return score_with_inverse(h, points1, points2, mask, [&](const Mat3& hi) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < points1.size(); ++i) {
      const bool in = transfer_error(h, hi, points1[i], points2[i]) <= max_error_sq;
      mask[i] = in ? 1 : 0;
      count += in ? 1 : 0;
    }
    return count;
  });
}

std::size_t score_h_avx2(const Mat3& h, std::span<const Point2> points1, std::span<const Point2> points2,
                         double max_error_sq, std::span<std::uint8_t> mask) {
  return score_with_inverse(h, points1, points2, mask, [&](const Mat3& hi) {
    std::vector<double> doubles;
    std::vector<float> floats;
    const CoordinateColumns columns(points1.data(), points2.data(), points1.size(), doubles, floats);
    const Settle settle(max_error_sq, columns.range.scale);
    return score_columns(h, hi, columns, max_error_sq, settle, mask.data(), 0);
  });
}

std::size_t score_h(const Mat3& h, std::span<const Point2> points1, std::span<const Point2> points2,
                    double max_error_sq, std::span<std::uint8_t> mask) {
  return focal_vote::prof::SCORE_H.time([&] {
    if (simd::use_avx2() && mask.size() >= points1.size() && points2.size() >= points1.size())
      return score_h_avx2(h, points1, points2, max_error_sq, mask);
    return score_h_scalar(h, points1, points2, max_error_sq, mask);
  });
}

std::optional<Mat3> homography_dlt(std::span<const Point2> points1, std::span<const Point2> points2) {
  return focal_vote::prof::H_DLT.time([&]() -> std::optional<Mat3> {
    const std::size_t n = points1.size();
    if (n < 4 || points2.size() != n) return std::nullopt;
    if (!all_finite(points1, points2)) return std::nullopt;
    if (n > 4 && simd::cpu_has_avx2()) {
      FitPairs f;
      f.gather(points1.data(), points2.data(), std::views::iota(std::size_t{0}, n), n);
      return dlt_of_gathered(f);
    }
    Eigen::Matrix<double, 9, 1> h;
    // Each set's frame; the normalised points are formed where they are read.
    const auto [f1, f2] = epipolar_estimation::hartley_frames_pair(points1, points2);
    if (!f1 || !f2) return std::nullopt;
    if (n == 4 && !orvane_core_base::geometry::EIGEN_MINSOLVE.get()) {
      if (!four_point_null(points1, points2, *f1, *f2, h)) return std::nullopt;
    } else {
      const auto v = smallest_eigenvector(normal_matrix(points1, points2, *f1, *f2));
      if (!v) return std::nullopt;
      h = *v;
    }
    return denormalized(h, *f1, *f2);
  });
}

std::optional<Mat3> homography_dlt_scalar(std::span<const Point2> points1, std::span<const Point2> points2) {
  const std::size_t n = points1.size();
  if (n < 4 || points2.size() != n) return std::nullopt;
  if (!all_finite(points1, points2)) return std::nullopt;
  double c[4] = {};
  for (std::size_t i = 0; i < n; ++i) {
    c[0] += points1[i][0];
    c[1] += points1[i][1];
    c[2] += points2[i][0];
    c[3] += points2[i][1];
  }
  for (double& v : c) v /= static_cast<double>(n);
  double sa = 0.0, sb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sa += orvane_core_base::numeric::hypot(points1[i][0] - c[0], points1[i][1] - c[1]);
    sb += orvane_core_base::numeric::hypot(points2[i][0] - c[2], points2[i][1] - c[3]);
  }
  const auto f1 = epipolar_estimation::hartley_frame_from_sums(n, c[0], c[1], sa);
  const auto f2 = epipolar_estimation::hartley_frame_from_sums(n, c[2], c[3], sb);
  if (!f1 || !f2) return std::nullopt;
  Eigen::Matrix<double, 9, 1> h;
  if (n == 4 && !orvane_core_base::geometry::EIGEN_MINSOLVE.get()) {
    if (!four_point_null(points1, points2, *f1, *f2, h)) return std::nullopt;
  } else {
    NormalBlocks b;
    normal_blocks(points1, points2, *f1, *f2, b);
    const auto v = smallest_eigenvector(matrix_of(b));
    if (!v) return std::nullopt;
    h = *v;
  }
  return denormalized(h, *f1, *f2);
}

std::optional<HomographyEstimate> estimate_homography(std::span<const Point2> points1,
                                                      std::span<const Point2> points2,
                                                      const RansacOptions& options) {
  const std::size_t n = points1.size();
  if (n < 4 || points2.size() != n) return std::nullopt;
  const double bound_sq = options.max_error_px * options.max_error_px;
  ransac::LoRansacSettings settings{4, 4, options.confidence, options.seed, options.max_iterations,
                                    options.local_optimization};
  std::vector<Point2> a, b;
  auto solve = [&](std::span<const std::size_t> sample, std::vector<Mat3>& out) {
    ransac::gather_pairs(points1, points2, sample, a, b);
    if (auto h = homography_dlt(a, b)) out.push_back(*h);
  };
  // Told the count to beat, the four-wide scorer stops once it cannot (see lo_ransac.hpp).
  const bool wide = simd::use_avx2();
  // Lists of up to 16384 pairs (at most 1.3 MB a thread) use the thread's kept buffers; larger ones get
  // their own.
  static thread_local EstimateScratch kept;
  EstimateScratch own;
  EstimateScratch& scratch = n <= (std::size_t{1} << 14) ? kept : own;
  std::optional<CoordinateColumns> columns;
  std::optional<Settle> settle;
  if (wide) {
    columns.emplace(points1.data(), points2.data(), n, scratch.doubles, scratch.floats);
    settle.emplace(bound_sq, columns->range.scale);
  }
  auto score = [&](const Mat3& h, std::span<std::uint8_t> mask, std::size_t bar) {
    if (!wide) return score_h(h, points1, points2, bound_sq, mask);
    return focal_vote::prof::SCORE_H.time([&] {
      return score_with_inverse(h, points1, points2, mask, [&](const Mat3& hi) {
        return score_columns(h, hi, *columns, bound_sq, *settle, mask.data(), bar);
      });
    });
  };
  // With every coordinate finite, a refit of more than four pairs skips homography_dlt's checks and
  // gathers its pairs with their sums in one pass.
  const bool direct = wide && columns->range.finite;
  FitPairs& pairs = scratch.pairs;
  auto refit = [&](const Mat3&, std::span<const std::size_t> inliers) -> std::optional<Mat3> {
    if (direct && inliers.size() > 4)
      return focal_vote::prof::H_DLT.time([&] {
        pairs.gather(points1.data(), points2.data(), inliers, inliers.size());
        return dlt_of_gathered(pairs);
      });
    ransac::gather_pairs(points1, points2, inliers, a, b);
    return homography_dlt(a, b);
  };
  auto best = ransac::lo_ransac<Mat3>(n, settings, solve, score, refit);
  if (!best) return std::nullopt;
  // The best model's mask and count come from a scoring that beat the bar, so they are complete: scoring
  // it again would give them back.
  const std::size_t count = best->count;
  if (count < options.min_inliers) return std::nullopt;
  return HomographyEstimate{best->model, std::move(best->mask), best->iterations};
}

}  // namespace orvane_core::geometry::homography_estimation
