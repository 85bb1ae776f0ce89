#include "orvane_core/camera/lane_spline.hpp"

#include <immintrin.h>

#include <limits>
#include <type_traits>
#include <variant>
#include <vector>

#include "orvane_core/camera/lane_arith.hpp"
#include "orvane_core/camera/lane_projection.hpp"
#include "orvane_core/camera/projection_ops.hpp"
#include "orvane_core/geometry/simd/simd.hpp"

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

// The spline's constants on four lanes.
struct Spline4 {
  const bs::SpanCubic* spans;
  D4 domain, per_x, last, end_value, end_slope;
};
__attribute__((target("avx2"))) inline Spline4 lanes_of(const Prepared& p) {
  const bs::Curve& c = p.curve;
  return {p.spans.data(),       all(c.domain),    all(c.per_x), all(static_cast<double>(p.spans.size() - 1)),
          all(c.end_value), all(c.end_slope)};
}

// bspline::value (kSlope false) or bspline::value_and_slope at x, each lane through its own span's cubic.
template <bool kSlope>
__attribute__((target("avx2"), always_inline)) inline void spline4(const Spline4& s, D4 x, D4& value, D4& slope) {
  const D4 zero = all(0.0);
  // locate: negatives count as 0 (NaN stays), the span is ⌊u⌋ capped at the last, NaN gives span 0.
  const D4 u = pick(gt(zero, x), zero, x) * s.per_x;
  const D4 span = pick(gt(u, zero), D4{_mm256_min_pd(_mm256_floor_pd(u.v), s.last.v)}, zero);
  const D4 t = u - span;
  alignas(16) int index[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(index), _mm256_cvttpd_epi32(span.v));
  // The four lanes' span cubics, transposed into a0 … a3.
  const __m256d r0 = _mm256_loadu_pd(s.spans[index[0]].a), r1 = _mm256_loadu_pd(s.spans[index[1]].a);
  const __m256d r2 = _mm256_loadu_pd(s.spans[index[2]].a), r3 = _mm256_loadu_pd(s.spans[index[3]].a);
  const __m256d lo01 = _mm256_unpacklo_pd(r0, r1), hi01 = _mm256_unpackhi_pd(r0, r1);
  const __m256d lo23 = _mm256_unpacklo_pd(r2, r3), hi23 = _mm256_unpackhi_pd(r2, r3);
  const D4 a0{_mm256_permute2f128_pd(lo01, lo23, 0x20)}, a1{_mm256_permute2f128_pd(hi01, hi23, 0x20)};
  const D4 a2{_mm256_permute2f128_pd(lo01, lo23, 0x31)}, a3{_mm256_permute2f128_pd(hi01, hi23, 0x31)};
  const __m256d beyond = _mm256_cmp_pd(x.v, s.domain.v, _CMP_GE_OQ);
  const D4 straight = pick(gt(x, s.domain), s.end_value + (x - s.domain) * s.end_slope, s.end_value);
  value = pick(beyond, straight, a0 + t * (a1 + t * (a2 + t * a3)));
  if constexpr (kSlope) {
    slope = pick(beyond, s.end_slope, (a1 + t * (all(2.0) * a2 + t * (all(3.0) * a3))) * s.per_x);
  }
}

__attribute__((target("avx2"), always_inline)) inline void load_rays(const Vec3* in, D4& X, D4& Y, D4& Z) {
  const double* r = in[0].data();
  X = D4{_mm256_set_pd(r[9], r[6], r[3], r[0])};
  Y = D4{_mm256_set_pd(r[10], r[7], r[4], r[1])};
  Z = D4{_mm256_set_pd(r[11], r[8], r[5], r[2])};
}

// The pixels (cx + fx·xd, cy + fy·yd), NaN where a lane has none.
__attribute__((target("avx2"), always_inline)) inline void store_pixels(const intrinsics::FocalPrincipal& k, __m256d ok,
                                                                     D4 xd, D4 yd, Vec2* out) {
  const __m256d nan = _mm256_set1_pd(kNan);
  const __m256d u = _mm256_blendv_pd(nan, (all(k.cx) + all(k.fx) * xd).v, ok);
  const __m256d v = _mm256_blendv_pd(nan, (all(k.cy) + all(k.fy) * yd).v, ok);
  const __m256d lo = _mm256_unpacklo_pd(u, v);  // u0 v0 u2 v2
  const __m256d hi = _mm256_unpackhi_pd(u, v);  // u1 v1 u3 v3
  double* o = out[0].data();
  _mm256_storeu_pd(o, _mm256_permute2f128_pd(lo, hi, 0x20));
  _mm256_storeu_pd(o + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
}

template <class T>
void rays_to_pixels_one_by_one(const T& m, const Vec3* in, Vec2* out, std::size_t n) {
  const auto k = ops::focal_principal(m);
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = projection_ops::ray_to_pixel(m, k, in[i]);
    out[i] = p ? *p : Vec2{kNan, kNan};
  }
}

// distort_ray_orvane_fisheye of the vision ray (X, −Y, −Z), active spline.
__attribute__((target("avx2"))) void fisheye_rays(const M::OrvaneFisheye& m, const Prepared& p, const Vec3* in,
                                                  Vec2* out, std::size_t n) {
  const auto k = ops::focal_principal(m);
  const Spline4 s = lanes_of(p);
  const D4 zero = all(0.0), epsilon = all(kOnAxisEpsilon);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    D4 X, Y, Z;
    load_rays(in + i, X, Y, Z);
    const D4 y = -Y;
    const D4 rho{_mm256_sqrt_pd((X * X + y * y).v)};
    const __m256d on_axis = gt(epsilon, rho);
    const D4 theta = angle_from_axis(rho, -Z);
    D4 delta, unused;
    spline4<false>(s, theta, delta, unused);
    const D4 rd = theta + delta;
    // The curve folded back to zero or below leaves no pixel.
    const __m256d folded = both(gt(theta, zero), _mm256_cmp_pd(rd.v, zero.v, _CMP_LE_OQ));
    const D4 xd = pick(on_axis, zero, rd * X / rho), yd = pick(on_axis, zero, rd * y / rho);
    store_pixels(k, _mm256_or_pd(on_axis, _mm256_andnot_pd(folded, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)))),
                 xd, yd, out + i);
  }
  rays_to_pixels_one_by_one(m, in + i, out + i, n - i);
}

// distort_ray of ORVANE_PINHOLE, active spline.
__attribute__((target("avx2"))) void pinhole_rays(const M::OrvanePinhole& m, const Prepared& p, const Vec3* in,
                                                  Vec2* out, std::size_t n) {
  const auto k = ops::focal_principal(m);
  const Spline4 s = lanes_of(p);
  const D4 zero = all(0.0), epsilon = all(kOnAxisEpsilon);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    D4 X, Y, Z;
    load_rays(in + i, X, Y, Z);
    const D4 x = X / -Z, y = -Y / -Z;
    const D4 r{_mm256_sqrt_pd((x * x + y * y).v)};
    const __m256d on_axis = gt(epsilon, r);
    D4 delta, unused;
    spline4<false>(s, r, delta, unused);
    const D4 rd = r + delta;
    const D4 f = rd / r;
    const __m256d ok = both(not_ge(Z, zero), _mm256_or_pd(on_axis, gt(rd, zero)));
    store_pixels(k, ok, pick(on_axis, x, f * x), pick(on_axis, y, f * y), out + i);
  }
  rays_to_pixels_one_by_one(m, in + i, out + i, n - i);
}

// recover_radial_bspline (active spline) on four targets: the lanes whose answer is ok, and the answers.
// Each lane takes the single-element solve's tests and steps in its order and stops where it stops.
__attribute__((target("avx2"), always_inline)) inline D4 recover4(const Spline4& s, const bs::Curve& c, D4 target,
                                                               __m256d& ok) {
  const D4 zero = all(0.0);
  const __m256d yes = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const double g = c.domain + c.end_value, slope_end = 1.0 + c.end_slope;
  const __m256d non_positive = _mm256_cmp_pd(target.v, zero.v, _CMP_LE_OQ);
  ok = yes;
  if (g <= 0.0) {
    ok = non_positive;  // nothing else is reachable
    return zero;
  }
  // At or above the end value: on the straight continuation.
  const D4 end_value = all(g);
  const __m256d beyond = _mm256_andnot_pd(non_positive, _mm256_cmp_pd(target.v, end_value.v, _CMP_GE_OQ));
  D4 result = zero;
  if (slope_end > 0.0) {
    result = pick(beyond, s.domain + (target - end_value) / all(slope_end), result);
  } else {
    result = pick(beyond, s.domain, result);
    ok = _mm256_or_pd(_mm256_andnot_pd(beyond, ok), _mm256_and_pd(beyond, _mm256_cmp_pd(target.v, end_value.v, _CMP_EQ_OQ)));
  }
  // A NaN target comes out NaN after the full hundred steps; it is taken at once.
  const __m256d nan = _mm256_cmp_pd(target.v, target.v, _CMP_UNORD_Q);
  result = pick(nan, target, result);
  __m256d active = _mm256_andnot_pd(_mm256_or_pd(_mm256_or_pd(non_positive, beyond), nan), yes);
  // Newton steps kept inside the bracket [lo, hi].
  D4 lo = zero, hi = s.domain, x{_mm256_min_pd(s.domain.v, target.v)};
  const D4 one = all(1.0), two = all(2.0), tolerance = all(1e-10);
  for (int iter = 0; iter < 100 && any(active); ++iter) {
    D4 delta, deriv;
    spline4<true>(s, x, delta, deriv);
    const D4 e = x + delta - target;
    const __m256d exact = _mm256_and_pd(_mm256_cmp_pd(e.v, zero.v, _CMP_EQ_OQ), active);
    result = pick(exact, x, result);
    active = _mm256_andnot_pd(exact, active);
    const __m256d above = gt(e, zero);
    hi = pick(above, x, hi);
    lo = pick(above, lo, x);
    const D4 slope = one + deriv;
    const D4 newton = x - e / slope;
    const __m256d inside = both(gt(slope, zero), both(_mm256_cmp_pd(newton.v, lo.v, _CMP_GE_OQ),
                                                      _mm256_cmp_pd(newton.v, hi.v, _CMP_LE_OQ)));
    const D4 next = pick(inside, newton, (lo + hi) / two);
    const __m256d done = _mm256_and_pd(_mm256_cmp_pd(abs(next - x).v, tolerance.v, _CMP_LT_OQ), active);
    x = pick(active, next, x);
    result = pick(done, x, result);
    active = _mm256_andnot_pd(done, active);
  }
  return pick(active, x, result);  // the steps ran out: the last point
}

__attribute__((target("avx2"), always_inline)) inline void load_normalized(const intrinsics::FocalPrincipal& k,
                                                                        const Vec2* in, D4& d0, D4& d1) {
  const double* q = in[0].data();
  const D4 u{_mm256_set_pd(q[6], q[4], q[2], q[0])}, v{_mm256_set_pd(q[7], q[5], q[3], q[1])};
  d0 = (u - all(k.cx)) / all(k.fx);
  d1 = (v - all(k.cy)) / all(k.fy);
}

template <class T>
void pixels_to_rays_one_by_one(const T& m, const Vec2* in, Vec3* out, std::size_t n) {
  const auto k = ops::focal_principal(m);
  for (std::size_t i = 0; i < n; ++i) out[i] = projection_ops::pixel_to_ray(m, k, in[i]);
}

// undistort_to_ray of ORVANE_FISHEYE, active spline: the angles in lanes, the ray per element.
__attribute__((target("avx2"))) void fisheye_pixels(const M::OrvaneFisheye& m, const Prepared& p, const Vec2* in,
                                                    Vec3* out, std::size_t n) {
  const auto k = ops::focal_principal(m);
  const Spline4 s = lanes_of(p);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    D4 d0, d1;
    load_normalized(k, in + i, d0, d1);
    const D4 rho{_mm256_sqrt_pd((d0 * d0 + d1 * d1).v)};
    __m256d ok;
    const D4 recovered = recover4(s, p.curve, rho, ok);
    const D4 theta = pick(ok, recovered, rho);
    alignas(32) double x[4], y[4], r[4], a[4];
    _mm256_store_pd(x, d0.v);
    _mm256_store_pd(y, d1.v);
    _mm256_store_pd(r, rho.v);
    _mm256_store_pd(a, theta.v);
    for (int j = 0; j < 4; ++j)
      out[i + j] = r[j] < kOnAxisEpsilon ? ops::kOnAxisRay : ops::angle_ray(Vec2{x[j], y[j]}, a[j], r[j]);
  }
  pixels_to_rays_one_by_one(m, in + i, out + i, n - i);
}

// undistort and the unit ray of ORVANE_PINHOLE; `spline` is null for an inactive spline.
__attribute__((target("avx2"))) void pinhole_pixels(const M::OrvanePinhole& m, const Prepared* spline, const Vec2* in,
                                                    Vec3* out, std::size_t n) {
  const auto k = ops::focal_principal(m);
  const D4 one = all(1.0), epsilon = all(kOnAxisEpsilon);
  Spline4 s{};
  if (spline) s = lanes_of(*spline);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    D4 x, y;
    load_normalized(k, in + i, x, y);
    if (spline) {
      const D4 rho{_mm256_sqrt_pd((x * x + y * y).v)};
      __m256d ok;
      const D4 ru = recover4(s, spline->curve, rho, ok);
      const __m256d keep = _mm256_or_pd(gt(epsilon, rho), _mm256_andnot_pd(ok, _mm256_castsi256_pd(_mm256_set1_epi64x(-1))));
      const D4 f = ru / rho;
      x = pick(keep, x, f * x);
      y = pick(keep, y, f * y);
    }
    const D4 len{_mm256_sqrt_pd((x * x + y * y + one).v)};
    alignas(32) double rx[4], ry[4], rz[4];
    _mm256_store_pd(rx, (x / len).v);
    _mm256_store_pd(ry, (-(y / len)).v);
    _mm256_store_pd(rz, (-one / len).v);
    for (int j = 0; j < 4; ++j) out[i + j] = Vec3{rx[j], ry[j], rz[j]};
  }
  pixels_to_rays_one_by_one(m, in + i, out + i, n - i);
}

template <class F>
bool on_spline_model(const intrinsics::CameraModel& model, const F& f) {
  if (!geometry::simd::cpu_has_avx2()) return false;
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
    if (!p.curve.per_x_finite)
      rays_to_pixels_one_by_one(m, in, out, n);
    else if constexpr (std::is_same_v<T, M::OrvaneFisheye>)
      fisheye_rays(m, p, in, out, n);
    else
      pinhole_rays(m, p, in, out, n);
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
        pinhole_pixels(m, nullptr, in, out, n);
      return true;
    }
    const Prepared p = prepare(m.coefficients, domain_of(m));
    if (!p.curve.per_x_finite)
      pixels_to_rays_one_by_one(m, in, out, n);
    else if constexpr (std::is_same_v<T, M::OrvaneFisheye>)
      fisheye_pixels(m, p, in, out, n);
    else
      pinhole_pixels(m, &p, in, out, n);
    return true;
  });
}

}  // namespace orvane_core::camera::lane_spline
