#include "orvane_core/camera/lane_spline.hpp"

#include <immintrin.h>

#include <limits>
#include <type_traits>
#include <variant>
#include <vector>

#include "orvane_core/camera/lane_arith.hpp"
#include "orvane_core/camera/lane_projection.hpp"
#include "orvane_core/camera/projection_ops.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::camera::lane_spline {

namespace {

using M = intrinsics::CameraModel;
using namespace lane_arith;
namespace bs = distortion::bspline;
namespace ops = distortion::ops;

template <class T>
inline constexpr bool kSpline = std::is_same_v<T, M::OrvaneFisheye> || std::is_same_v<T, M::OrvanePinhole>;

inline double domain_of(const M::OrvaneFisheye& m) { return m.theta_max; }
inline double domain_of(const M::OrvanePinhole& m) { return m.rho_max; }

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// An active spline made ready for the lanes: its curve and the cubic of every knot span.
struct Prepared {
  bs::Curve curve;
  std::vector<bs::SpanCubic> spans;
};
Prepared prepare(std::span<const double> coefficients, double domain) {
  Prepared p{bs::curve(coefficients, domain), {}};
  p.spans.reserve(coefficients.size() - 1);
  for (std::size_t s = 0; s + 1 < coefficients.size(); ++s) p.spans.push_back(bs::span_cubic(coefficients, s));
  return p;
}

// The spline's constants on four lanes. Up to eight span cubics also sit in registers, coefficient k of
// spans 4h … 4h + 3 in table[h][k], so that a lane finds its span's cubic by a permutation instead of
// a load; `kTable` below is 1 (up to four spans), 2 (up to eight) or 0 (loads from `spans`).
struct Spline4 {
  const bs::SpanCubic* spans;
  __m256d table[2][4];
  D4 domain, per_x, last, end_value, end_slope;
};
__attribute__((target("avx2"))) inline Spline4 lanes_of(const Prepared& p) {
  const bs::Curve& c = p.curve;
  Spline4 s{p.spans.data(), {}, all(c.domain), all(c.per_x), all(static_cast<double>(p.spans.size() - 1)),
            all(c.end_value), all(c.end_slope)};
  for (std::size_t h = 0; h < 2; ++h) {
    for (std::size_t k = 0; k < 4; ++k) {
      alignas(32) double v[4] = {0.0, 0.0, 0.0, 0.0};
      for (std::size_t j = 0; j < 4; ++j)
        if (4 * h + j < p.spans.size()) v[j] = p.spans[4 * h + j].a[k];
      s.table[h][k] = _mm256_load_pd(v);
    }
  }
  return s;
}
inline int table_kind(const Prepared& p) {
  if (p.spans.size() <= 4) return 1;
  return p.spans.size() <= 8 ? 2 : 0;
}

// Coefficient k of the span cubics whose doubles q indexes (upper: spans 4 … 7).
template <int kTable>
__attribute__((target("avx2"), always_inline)) inline D4 look(const Spline4& s, int k, __m256i q, __m256d upper) {
  D4 v{_mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(s.table[0][k]), q))};
  if constexpr (kTable == 2) {
    const D4 w{_mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(s.table[1][k]), q))};
    v = pick(upper, w, v);
  }
  return v;
}

// bspline::value (kSlope false) or bspline::value_and_slope at x, each lane through its own span's cubic.
template <bool kSlope, int kTable>
__attribute__((target("avx2"), always_inline)) inline void spline4(const Spline4& s, D4 x, D4& value, D4& slope) {
  // locate. Every x here is ≥ 0 or NaN (angles, radii, iterates inside [0, D]), so locate's clamp at 0
  // is idle; a NaN x reads the last span (the minimum gives its second operand) and comes out NaN as
  // from span 0.
  const D4 u = x * s.per_x;
  const D4 span{_mm256_min_pd(_mm256_floor_pd(u.v), s.last.v)};
  const D4 t = u - span;
  D4 a0, a1, a2, a3;
  if constexpr (kTable == 0) {
    alignas(16) int index[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(index), _mm256_cvttpd_epi32(span.v));
    // The four lanes' span cubics, transposed into a0 … a3.
    const __m256d r0 = _mm256_loadu_pd(s.spans[index[0]].a), r1 = _mm256_loadu_pd(s.spans[index[1]].a);
    const __m256d r2 = _mm256_loadu_pd(s.spans[index[2]].a), r3 = _mm256_loadu_pd(s.spans[index[3]].a);
    const __m256d lo01 = _mm256_unpacklo_pd(r0, r1), hi01 = _mm256_unpackhi_pd(r0, r1);
    const __m256d lo23 = _mm256_unpacklo_pd(r2, r3), hi23 = _mm256_unpackhi_pd(r2, r3);
    a0 = D4{_mm256_permute2f128_pd(lo01, lo23, 0x20)};
    a1 = D4{_mm256_permute2f128_pd(hi01, hi23, 0x20)};
    a2 = D4{_mm256_permute2f128_pd(lo01, lo23, 0x31)};
    a3 = D4{_mm256_permute2f128_pd(hi01, hi23, 0x31)};
  } else {
    // Double i of a table register is its dwords 2i and 2i + 1. i·(2³³ + 2) + 2³² + 2⁵² is exact and
    // holds 2i + 1 and 2i in the low bits of its two dwords; the permutation reads the low three bits of
    // each, so spans 4 … 7 index their own register alike.
    const __m256i q = _mm256_castpd_si256((span * all(8589934594.0) + all(4503603922337792.0)).v);
    const __m256d upper = _mm256_cmp_pd(span.v, all(4.0).v, _CMP_GE_OQ);
    a0 = look<kTable>(s, 0, q, upper);
    a1 = look<kTable>(s, 1, q, upper);
    a2 = look<kTable>(s, 2, q, upper);
    a3 = look<kTable>(s, 3, q, upper);
  }
  const __m256d beyond = _mm256_cmp_pd(x.v, s.domain.v, _CMP_GE_OQ);
  const D4 straight = pick(gt(x, s.domain), s.end_value + (x - s.domain) * s.end_slope, s.end_value);
  value = pick(beyond, straight, a0 + t * (a1 + t * (a2 + t * a3)));
  if constexpr (kSlope) {
    slope = pick(beyond, s.end_slope, (a1 + t * (all(2.0) * a2 + t * (all(3.0) * a3))) * s.per_x);
  }
}

// The pixels (cx + fx·xd, cy + fy·yd), NaN where a lane has none.
__attribute__((target("avx2"), always_inline)) inline void store_pixels(const intrinsics::FocalPrincipal& k, __m256d ok,
                                                                     D4 xd, D4 yd, Vec2* out) {
  const D4 nan = all(kNan);
  lane_arith::store_pixels(pick(ok, all(k.cx) + all(k.fx) * xd, nan).v,
                           pick(ok, all(k.cy) + all(k.fy) * yd, nan).v, out[0].data());
}

template <class T>
void rays_to_pixels_one_by_one(const T& m, const Vec3* in, Vec2* out, std::size_t n) {
  const auto k = ops::focal_principal(m);
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = projection_ops::ray_to_pixel(m, k, in[i]);
    out[i] = p ? *p : Vec2{kNan, kNan};
  }
}

// distort_ray_orvane_fisheye of the vision rays (X, −Y, −Z), active spline, 4·G at a time in passes over
// small buffers, each pass's loop a short dependency chain, so that the processor overlaps many groups'
// latencies: the square root, the angle's reduction and its rational each in a pass of its own (one
// division or root per pass), then the curve and the scale rd / rho, then the pixels.
template <int G, int kTable>
__attribute__((target("avx2"), always_inline)) inline void fisheye_rays_step(const intrinsics::FocalPrincipal& k,
                                                                          const Spline4& s, const Vec3* in,
                                                                          Vec2* out) {
  const D4 zero = all(0.0);
  D4 X[G], y[G], Z[G], rho[G], theta[G], scale[G];
  AxisAngle reduced[G];
  __m256d folded[G];
  for (int j = 0; j < G; ++j) {
    D4 Y;
    load_rays(in[4 * j].data(), X[j], Y, Z[j]);
    y[j] = -Y;
    rho[j] = sqrt(X[j] * X[j] + y[j] * y[j]);
  }
  for (int j = 0; j < G; ++j) reduced[j] = reduce_axis_angle_of_z(rho[j], Z[j]);
  for (int j = 0; j < G; ++j) theta[j] = axis_angle(reduced[j]);
  for (int j = 0; j < G; ++j) {
    D4 delta, unused;
    spline4<false, kTable>(s, theta[j], delta, unused);
    const D4 rd = theta[j] + delta;
    // The curve folded back to zero or below leaves no pixel.
    folded[j] = both(gt(theta[j], zero), le(rd, zero));
    scale[j] = rd / rho[j];
  }
  const D4 fx = all(k.fx), fy = all(k.fy), cx = all(k.cx), cy = all(k.cy), nan = all(kNan);
  for (int j = 0; j < G; ++j) {
    const __m256d on_axis = lt(rho[j], all(kOnAxisEpsilon));
    // Zero on the axis: the mask's complement keeps the other lanes' bits.
    const D4 xd{but_not((scale[j] * X[j]).v, on_axis)}, yd{but_not((scale[j] * y[j]).v, on_axis)};
    const __m256d none = but_not(folded[j], on_axis);
    lane_arith::store_pixels(pick(none, nan, cx + fx * xd).v, pick(none, nan, cy + fy * yd).v,
                             out[4 * j].data());
  }
}
template <int kTable>
__attribute__((target("avx2"))) void fisheye_rays(const M::OrvaneFisheye& m, const Prepared& p, const Vec3* in,
                                                  Vec2* out, std::size_t n) {
  const auto k = ops::focal_principal(m);
  const Spline4 s = lanes_of(p);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) fisheye_rays_step<16, kTable>(k, s, in + i, out + i);
  for (; i + 4 <= n; i += 4) fisheye_rays_step<1, kTable>(k, s, in + i, out + i);
  rays_to_pixels_one_by_one(m, in + i, out + i, n - i);
}

// distort_ray of ORVANE_PINHOLE, active spline, 4·G rays at a time in passes as the fisheye's above: the
// quotients, the root, the curve with the scale rd / r, the pixels.
template <int G, int kTable>
__attribute__((target("avx2"), always_inline)) inline void pinhole_rays_step(const intrinsics::FocalPrincipal& k,
                                                                          const Spline4& s, const Vec3* in,
                                                                          Vec2* out) {
  const D4 zero = all(0.0), epsilon = all(kOnAxisEpsilon);
  D4 x[G], y[G], Z[G], r[G], scale[G];
  __m256d ok[G];
  for (int j = 0; j < G; ++j) {
    D4 X, Y;
    load_rays(in[4 * j].data(), X, Y, Z[j]);
    x[j] = X / -Z[j];
    y[j] = -Y / -Z[j];
  }
  for (int j = 0; j < G; ++j) r[j] = sqrt(x[j] * x[j] + y[j] * y[j]);
  for (int j = 0; j < G; ++j) {
    D4 delta, unused;
    spline4<false, kTable>(s, r[j], delta, unused);
    const D4 rd = r[j] + delta;
    ok[j] = both(not_ge(Z[j], zero), _mm256_or_pd(gt(epsilon, r[j]), gt(rd, zero)));
    scale[j] = rd / r[j];
  }
  for (int j = 0; j < G; ++j) {
    const __m256d on_axis = gt(epsilon, r[j]);
    store_pixels(k, ok[j], pick(on_axis, x[j], scale[j] * x[j]), pick(on_axis, y[j], scale[j] * y[j]),
                 out + 4 * j);
  }
}
template <int kTable>
__attribute__((target("avx2"))) void pinhole_rays(const M::OrvanePinhole& m, const Prepared& p, const Vec3* in,
                                                  Vec2* out, std::size_t n) {
  const auto k = ops::focal_principal(m);
  const Spline4 s = lanes_of(p);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) pinhole_rays_step<16, kTable>(k, s, in + i, out + i);
  for (; i + 4 <= n; i += 4) pinhole_rays_step<1, kTable>(k, s, in + i, out + i);
  rays_to_pixels_one_by_one(m, in + i, out + i, n - i);
}

// recover_radial_bspline (active spline) on G groups of four targets in lockstep: the answers, and in
// `ok` the lanes whose answer is ok. Each lane takes the single-element solve's tests and steps in its
// order and stops where it stops; the groups interleave so that their Newton steps overlap.
template <int G, int kTable>
__attribute__((target("avx2"), always_inline)) inline void recover(const Spline4& s, const bs::Curve& c,
                                                                const D4 (&target)[G], __m256d (&ok)[G],
                                                                D4 (&result)[G]) {
  const D4 zero = all(0.0), one = all(1.0), two = all(2.0), tolerance = all(1e-10);
  const __m256d yes = all_lanes();
  const double g = c.domain + c.end_value, slope_end = 1.0 + c.end_slope;
  const D4 end_value = all(g);
  __m256d active[G];
  D4 lo[G], hi[G], x[G];
  __m256d any_active = _mm256_setzero_pd();
  for (int j = 0; j < G; ++j) {
    const __m256d non_positive = _mm256_cmp_pd(target[j].v, zero.v, _CMP_LE_OQ);
    result[j] = zero;
    // Newton steps kept inside the bracket [lo, hi].
    lo[j] = zero;
    hi[j] = s.domain;
    x[j] = D4{_mm256_min_pd(s.domain.v, target[j].v)};
    if (g <= 0.0) {
      ok[j] = non_positive;  // nothing else is reachable
      active[j] = _mm256_setzero_pd();
      continue;
    }
    ok[j] = yes;
    // At or above the end value: on the straight continuation.
    const __m256d beyond =
        _mm256_andnot_pd(non_positive, _mm256_cmp_pd(target[j].v, end_value.v, _CMP_GE_OQ));
    if (slope_end > 0.0) {
      result[j] = pick(beyond, s.domain + (target[j] - end_value) / all(slope_end), result[j]);
    } else {
      result[j] = pick(beyond, s.domain, result[j]);
      ok[j] = _mm256_or_pd(_mm256_andnot_pd(beyond, ok[j]),
                           _mm256_and_pd(beyond, _mm256_cmp_pd(target[j].v, end_value.v, _CMP_EQ_OQ)));
    }
    // A NaN target comes out NaN after the full hundred steps; it is taken at once.
    const __m256d nan = _mm256_cmp_pd(target[j].v, target[j].v, _CMP_UNORD_Q);
    result[j] = pick(nan, target[j], result[j]);
    active[j] = _mm256_andnot_pd(_mm256_or_pd(_mm256_or_pd(non_positive, beyond), nan), yes);
    any_active = _mm256_or_pd(any_active, active[j]);
  }
  for (int iter = 0; iter < 100 && any(any_active); ++iter) {
    any_active = _mm256_setzero_pd();
    for (int j = 0; j < G; ++j) {
      D4 delta, deriv;
      spline4<true, kTable>(s, x[j], delta, deriv);
      const D4 e = x[j] + delta - target[j];
      const __m256d exact = _mm256_and_pd(_mm256_cmp_pd(e.v, zero.v, _CMP_EQ_OQ), active[j]);
      result[j] = pick(exact, x[j], result[j]);
      active[j] = _mm256_andnot_pd(exact, active[j]);
      const __m256d above = gt(e, zero);
      hi[j] = pick(above, x[j], hi[j]);
      lo[j] = pick(above, lo[j], x[j]);
      const D4 slope = one + deriv;
      const D4 newton = x[j] - e / slope;
      const __m256d inside = both(gt(slope, zero), both(_mm256_cmp_pd(newton.v, lo[j].v, _CMP_GE_OQ),
                                                        _mm256_cmp_pd(newton.v, hi[j].v, _CMP_LE_OQ)));
      const D4 next = pick(inside, newton, (lo[j] + hi[j]) / two);
      const __m256d done = _mm256_and_pd(_mm256_cmp_pd(abs(next - x[j]).v, tolerance.v, _CMP_LT_OQ), active[j]);
      x[j] = pick(active[j], next, x[j]);
      result[j] = pick(done, x[j], result[j]);
      active[j] = _mm256_andnot_pd(done, active[j]);
      any_active = _mm256_or_pd(any_active, active[j]);
    }
  }
  for (int j = 0; j < G; ++j) result[j] = pick(active[j], x[j], result[j]);  // the steps ran out: the last point
}

__attribute__((target("avx2"), always_inline)) inline void load_normalized(const intrinsics::FocalPrincipal& k,
                                                                        const Vec2* in, D4& d0, D4& d1) {
  D4 u, v;
  load_pixels(in[0].data(), u, v);
  d0 = (u - all(k.cx)) / all(k.fx);
  d1 = (v - all(k.cy)) / all(k.fy);
}

template <class T>
void pixels_to_rays_one_by_one(const T& m, const Vec2* in, Vec3* out, std::size_t n) {
  const auto k = ops::focal_principal(m);
  for (std::size_t i = 0; i < n; ++i) out[i] = projection_ops::pixel_to_ray(m, k, in[i]);
}

// undistort_to_ray of ORVANE_FISHEYE, active spline, 4·G pixels at a time: the angles in lanes, the ray
// per element.
template <int G, int kTable>
__attribute__((target("avx2"), always_inline)) inline void fisheye_pixels_step(const intrinsics::FocalPrincipal& k,
                                                                            const Spline4& s, const bs::Curve& c,
                                                                            const Vec2* in, Vec3* out) {
  D4 d0[G], d1[G], rho[G], theta[G];
  __m256d ok[G];
  for (int j = 0; j < G; ++j) {
    load_normalized(k, in + 4 * j, d0[j], d1[j]);
    rho[j] = D4{_mm256_sqrt_pd((d0[j] * d0[j] + d1[j] * d1[j]).v)};
  }
  recover<G, kTable>(s, c, rho, ok, theta);
  for (int j = 0; j < G; ++j) {
    alignas(32) double x[4], y[4], r[4], a[4];
    _mm256_store_pd(x, d0[j].v);
    _mm256_store_pd(y, d1[j].v);
    _mm256_store_pd(r, rho[j].v);
    _mm256_store_pd(a, pick(ok[j], theta[j], rho[j]).v);
    for (int l = 0; l < 4; ++l)
      out[4 * j + l] = r[l] < kOnAxisEpsilon ? ops::kOnAxisRay : ops::angle_ray(Vec2{x[l], y[l]}, a[l], r[l]);
  }
}
template <int kTable>
__attribute__((target("avx2"))) void fisheye_pixels(const M::OrvaneFisheye& m, const Prepared& p, const Vec2* in,
                                                    Vec3* out, std::size_t n) {
  const auto k = ops::focal_principal(m);
  const Spline4 s = lanes_of(p);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) fisheye_pixels_step<4, kTable>(k, s, p.curve, in + i, out + i);
  for (; i + 4 <= n; i += 4) fisheye_pixels_step<1, kTable>(k, s, p.curve, in + i, out + i);
  pixels_to_rays_one_by_one(m, in + i, out + i, n - i);
}

// undistort and the unit ray of ORVANE_PINHOLE, 4·G pixels at a time; `c` is null for an inactive spline.
template <int G, int kTable>
__attribute__((target("avx2"), always_inline)) inline void pinhole_pixels_step(const intrinsics::FocalPrincipal& k,
                                                                            const Spline4& s, const bs::Curve* c,
                                                                            const Vec2* in, Vec3* out) {
  const D4 one = all(1.0), epsilon = all(kOnAxisEpsilon);
  D4 x[G], y[G], rho[G], ru[G];
  __m256d ok[G];
  for (int j = 0; j < G; ++j) {
    load_normalized(k, in + 4 * j, x[j], y[j]);
    rho[j] = D4{_mm256_sqrt_pd((x[j] * x[j] + y[j] * y[j]).v)};
  }
  if (c) recover<G, kTable>(s, *c, rho, ok, ru);
  for (int j = 0; j < G; ++j) {
    if (c) {
      const __m256d keep =
          _mm256_or_pd(gt(epsilon, rho[j]), _mm256_andnot_pd(ok[j], all_lanes()));
      const D4 f = ru[j] / rho[j];
      x[j] = pick(keep, x[j], f * x[j]);
      y[j] = pick(keep, y[j], f * y[j]);
    }
    const D4 len{_mm256_sqrt_pd((x[j] * x[j] + y[j] * y[j] + one).v)};
    alignas(32) double rx[4], ry[4], rz[4];
    _mm256_store_pd(rx, (x[j] / len).v);
    _mm256_store_pd(ry, (-(y[j] / len)).v);
    _mm256_store_pd(rz, (-one / len).v);
    for (int l = 0; l < 4; ++l) out[4 * j + l] = Vec3{rx[l], ry[l], rz[l]};
  }
}
template <int kTable>
__attribute__((target("avx2"))) void pinhole_pixels(const M::OrvanePinhole& m, const Prepared* spline, const Vec2* in,
                                                    Vec3* out, std::size_t n) {
  const auto k = ops::focal_principal(m);
  Spline4 s{};
  if (spline) s = lanes_of(*spline);
  const bs::Curve* c = spline ? &spline->curve : nullptr;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) pinhole_pixels_step<4, kTable>(k, s, c, in + i, out + i);
  for (; i + 4 <= n; i += 4) pinhole_pixels_step<1, kTable>(k, s, c, in + i, out + i);
  pixels_to_rays_one_by_one(m, in + i, out + i, n - i);
}

// f.template operator()<kTable>() for the table kind of p.
template <class F>
void with_table(const Prepared& p, const F& f) {
  switch (table_kind(p)) {
    case 1:
      f.template operator()<1>();
      break;
    case 2:
      f.template operator()<2>();
      break;
    default:
      f.template operator()<0>();
  }
}

template <class F>
bool on_spline_model(const intrinsics::CameraModel& model, const F& f) {
  if (!orvane_core_base::numeric::simd::cpu_has_avx2()) return false;
  return std::visit(
      [&](const auto& m) {
        if constexpr (kSpline<std::decay_t<decltype(m)>>)
          return f(m);
        else
          return false;
      },
      model.value);
}

}  // namespace

bool has_lanes(const intrinsics::CameraModel& model) {
  return std::visit([](const auto& m) { return kSpline<std::decay_t<decltype(m)>>; }, model.value);
}

bool rays_to_pixels(const intrinsics::CameraModel& model, const Vec3* in, Vec2* out, std::size_t n) {
  return on_spline_model(model, [&](const auto& m) {
    using T = std::decay_t<decltype(m)>;
    const double domain = domain_of(m);
    if (!ops::active(m)) {
      // Bit for bit the ideal model (distort_ray says so), whose lane form this is.
      const intrinsics::CameraModel ideal = [&]() -> intrinsics::CameraModel {
        if constexpr (std::is_same_v<T, M::OrvaneFisheye>)
          return M::EquidistantFisheye{m.f, m.cx, m.cy};
        else
          return M::SimplePinhole{m.f, m.cx, m.cy};
      }();
      if (!lane_projection::rays_to_pixels(ideal, in, out, n)) rays_to_pixels_one_by_one(m, in, out, n);
      return true;
    }
    const Prepared p = prepare(m.coefficients, domain);
    if (!p.curve.per_x_finite) {
      rays_to_pixels_one_by_one(m, in, out, n);
      return true;
    }
    with_table(p, [&]<int kTable>() {
      if constexpr (std::is_same_v<T, M::OrvaneFisheye>)
        fisheye_rays<kTable>(m, p, in, out, n);
      else
        pinhole_rays<kTable>(m, p, in, out, n);
    });
    return true;
  });
}

bool has_undistortion_lanes(const intrinsics::CameraModel& model) {
  return std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        // An inactive fisheye spline is the equidistant fisheye, whose rays take the scalar path.
        if constexpr (std::is_same_v<T, M::OrvaneFisheye>) return ops::active(m);
        return std::is_same_v<T, M::OrvanePinhole>;
      },
      model.value);
}

bool pixels_to_rays(const intrinsics::CameraModel& model, const Vec2* in, Vec3* out, std::size_t n) {
  return on_spline_model(model, [&](const auto& m) {
    using T = std::decay_t<decltype(m)>;
    if (!ops::active(m)) {
      if constexpr (std::is_same_v<T, M::OrvaneFisheye>)
        return false;
      else
        pinhole_pixels<1>(m, nullptr, in, out, n);
      return true;
    }
    const Prepared p = prepare(m.coefficients, domain_of(m));
    if (!p.curve.per_x_finite) {
      pixels_to_rays_one_by_one(m, in, out, n);
      return true;
    }
    with_table(p, [&]<int kTable>() {
      if constexpr (std::is_same_v<T, M::OrvaneFisheye>)
        fisheye_pixels<kTable>(m, p, in, out, n);
      else
        pinhole_pixels<kTable>(m, &p, in, out, n);
    });
    return true;
  });
}

}  // namespace orvane_core::camera::lane_spline
