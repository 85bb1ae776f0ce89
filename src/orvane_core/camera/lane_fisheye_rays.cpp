#include "orvane_core/camera/lane_fisheye_rays.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <type_traits>
#include <variant>

#include "orvane_core/camera/distortion/kernels/lens_sincos.hpp"
#include "orvane_core/camera/distortion/kernels/radial_branch.hpp"
#include "orvane_core/camera/lane_arith.hpp"
#include "orvane_core/camera/projection_ops.hpp"

namespace orvane_core::camera::lane_fisheye_rays {

namespace {

using M = intrinsics::CameraModel;
using namespace lane_arith;
namespace sc = distortion::kernels::lens_sincos;
namespace rb = distortion::kernels::radial_branch;

template <class T>
inline constexpr bool kRadialPoly =
    std::is_same_v<T, M::OpenCvFisheye> || std::is_same_v<T, M::SimpleRadialFisheye> || std::is_same_v<T, M::RadialFisheye>;
template <class T>
inline constexpr bool kThinPrism = std::is_same_v<T, M::ThinPrismFisheye> || std::is_same_v<T, M::RadTanThinPrismFisheye>;
template <class T>
inline constexpr bool kRayLanes = kRadialPoly<T> || kThinPrism<T> || std::is_same_v<T, M::EquidistantFisheye> ||
                                  std::is_same_v<T, M::Equirectangular>;

__attribute__((target("avx2"), always_inline)) inline __m256d all_lanes() {
  return _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
}

__attribute__((target("avx2"), always_inline)) inline __m256d lt(D4 a, D4 b) { return _mm256_cmp_pd(a.v, b.v, _CMP_LT_OQ); }
__attribute__((target("avx2"), always_inline)) inline __m256d le(D4 a, D4 b) { return _mm256_cmp_pd(a.v, b.v, _CMP_LE_OQ); }
__attribute__((target("avx2"), always_inline)) inline __m256d but_not(__m256d a, __m256d b) { return _mm256_andnot_pd(b, a); }
__attribute__((target("avx2"), always_inline)) inline D4 sqrt(D4 a) { return {_mm256_sqrt_pd(a.v)}; }

// ---- lens_sincos on four lanes ---------------------------------------------------------------------

__attribute__((target("avx2"), always_inline)) inline __m256i exponent_bits(D4 x) {
  return _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(x.v), 52), _mm256_set1_epi64x(0x7ff));
}
// Lanes where exponent(a) − exponent(b) > limit.
__attribute__((target("avx2"), always_inline)) inline __m256d exponent_drop(__m256i ja, D4 b, int limit) {
  const __m256i diff = _mm256_sub_epi64(ja, exponent_bits(b));
  return _mm256_castsi256_pd(_mm256_cmpgt_epi64(diff, _mm256_set1_epi64x(limit)));
}

__attribute__((target("avx2"), always_inline)) inline D4 kernel_sin(D4 x, D4 y) {
  const D4 z = x * x;
  const D4 v = z * x;
  const D4 r = all(sc::kS[1]) + z * (all(sc::kS[2]) + z * (all(sc::kS[3]) + z * (all(sc::kS[4]) + z * all(sc::kS[5]))));
  return x - ((z * (all(0.5) * y - v * r) - y) - v * all(sc::kS[0]));
}
__attribute__((target("avx2"), always_inline)) inline D4 kernel_cos(D4 x, D4 y) {
  const D4 one = all(1.0);
  const D4 z = x * x;
  const D4 w = z * z;
  const D4 r = z * (all(sc::kC[0]) + z * (all(sc::kC[1]) + z * all(sc::kC[2]))) +
               w * w * (all(sc::kC[3]) + z * (all(sc::kC[4]) + z * all(sc::kC[5])));
  const D4 hz = all(0.5) * z;
  const D4 a = one - hz;
  return a + (((one - a) - hz) + (z * r - x * y));
}

// sc::sin_cos on lanes with |x| ≤ kReach; `reach` marks them (NaN and far lanes are left to the caller).
__attribute__((target("avx2"), always_inline)) inline void sin_cos(D4 x_in, D4& s, D4& c, __m256d& reach) {
  reach = le(abs(x_in), all(sc::kReach));
  const D4 x = pick(reach, x_in, all(0.0));
  const D4 fn{_mm256_round_pd((x * all(sc::kTwoOverPi)).v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)};
  // The reduction's three depths, each lane keeping the one the scalar code takes.
  const D4 r1 = x - fn * all(sc::kPio2_1);
  const D4 w1 = fn * all(sc::kPio2_1t);
  const D4 y1 = r1 - w1;
  const D4 t2 = r1;
  const D4 v2 = fn * all(sc::kPio2_2);
  const D4 r2 = t2 - v2;
  const D4 w2 = fn * all(sc::kPio2_2t) - ((t2 - r2) - v2);
  const D4 y2 = r2 - w2;
  const D4 v3 = fn * all(sc::kPio2_3);
  const D4 r3 = r2 - v3;
  const D4 w3 = fn * all(sc::kPio2_3t) - ((r2 - r3) - v3);
  const D4 y3 = r3 - w3;
  const __m256i j = exponent_bits(x);
  const __m256d second = exponent_drop(j, y1, 16);
  const __m256d third = both(second, exponent_drop(j, y2, 49));
  const D4 r = pick(third, r3, pick(second, r2, r1));
  const D4 w = pick(third, w3, pick(second, w2, w1));
  const D4 y0 = pick(third, y3, pick(second, y2, y1));
  const D4 tail = (r - y0) - w;
  const D4 ks = kernel_sin(y0, tail), kc = kernel_cos(y0, tail);
  const __m256i n = _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(fn.v));
  const __m256i zero = _mm256_setzero_si256();
  const __m256d odd =
      _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_and_si256(n, _mm256_set1_epi64x(1)), zero));
  const __m256d half =
      _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_and_si256(n, _mm256_set1_epi64x(2)), zero));
  const D4 s0 = pick(odd, kc, ks), c0 = pick(odd, ks, kc);
  s = pick(half, -s0, s0);
  c = pick(_mm256_xor_pd(odd, half), -c0, c0);
}

// ---- the rising branch of the radial polynomial -----------------------------------------------------

// The largest angle b in [0, π] with poly.surely_rising_to(b). Its test's bound falls monotonically with b
// (each step rounds monotonically), so surely_rising_to(θ) holds exactly for θ ≤ b.
template <int N>
double surely_rising_reach(const rb::OddPoly<N>& poly) {
  if (poly.surely_rising_to(std::numbers::pi)) return std::numbers::pi;
  auto lo = std::bit_cast<std::uint64_t>(0.0), hi = std::bit_cast<std::uint64_t>(std::numbers::pi);
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (poly.surely_rising_to(std::bit_cast<double>(mid)))
      lo = mid;
    else
      hi = mid;
  }
  return std::bit_cast<double>(lo);
}

template <class T>
inline bool all_finite(const T& m) {
  static_assert(sizeof(T) % sizeof(double) == 0);
  const auto* p = reinterpret_cast<const double*>(&m);
  for (std::size_t i = 0; i < sizeof(T) / sizeof(double); ++i)
    if (!std::isfinite(p[i])) return false;
  return true;
}

// ---- the polynomial fisheyes -------------------------------------------------------------------------

struct Poly4 {
  double k1, k2, k3, k4;
};
template <class T>
Poly4 poly4(const T& m) {
  Poly4 p{m.k1, 0.0, 0.0, 0.0};
  if constexpr (requires { m.k2; }) p.k2 = m.k2;
  if constexpr (requires { m.k3; }) p.k3 = m.k3;
  if constexpr (requires { m.k4; }) p.k4 = m.k4;
  return p;
}

// Poly::slope and Poly::value of the kernel on four lanes.
__attribute__((target("avx2"), always_inline)) inline D4 poly_slope(const Poly4& k, D4 t) {
  const D4 t2 = t * t;
  return all(1.0) + t2 * (all(3.0 * k.k1) + t2 * (all(5.0 * k.k2) + t2 * (all(7.0 * k.k3) + t2 * all(9.0) * all(k.k4))));
}
__attribute__((target("avx2"), always_inline)) inline D4 poly_value(const Poly4& k, D4 t) {
  const D4 t2 = t * t;
  return t * (all(1.0) + t2 * (all(k.k1) + t2 * (all(k.k2) + t2 * (all(k.k3) + t2 * all(k.k4)))));
}

// recover_theta_equidistant's clamped Newton steps from θd on four lanes; `hard` gains the lanes that
// leave them (the slope folds, no convergence).
__attribute__((target("avx2"), always_inline)) inline D4 theta_by_newton(const Poly4& k, D4 theta_d, __m256d& hard) {
  const D4 zero = all(0.0), pi = all(std::numbers::pi);
  D4 theta{_mm256_min_pd(theta_d.v, pi.v)};  // theta_d is finite here
  hard = _mm256_or_pd(hard, _mm256_cmp_pd(poly_slope(k, theta).v, zero.v, _CMP_NGT_UQ));
  __m256d active = but_not(all_lanes(), hard);
  for (int i = 0; i < 100 && any(active); ++i) {
    const D4 d = poly_slope(k, theta);
    const __m256d fold = both(active, le(d, zero));
    hard = _mm256_or_pd(hard, fold);
    active = but_not(active, fold);
    const D4 step = (poly_value(k, theta) - theta_d) / d;
    const D4 next{_mm256_min_pd(_mm256_max_pd((theta - step).v, zero.v), pi.v)};
    theta = pick(active, next, theta);
    active = but_not(active, lt(abs(step), all(1e-10)));
  }
  hard = _mm256_or_pd(hard, active);
  return theta;
}

template <class T>
__attribute__((target("avx2"))) void radial_rays(const T& m, const Vec2* in, Vec3* out, std::size_t n) {
  const auto k = distortion::ops::focal_principal(m);
  constexpr bool kSolves = !std::is_same_v<T, M::EquidistantFisheye> && !std::is_same_v<T, M::Equirectangular>;
  Poly4 poly{};
  double reach = 0.0;
  bool solves = kSolves;
  if constexpr (kSolves) {
    poly = poly4(m);
    reach = surely_rising_reach(rb::OddPoly<4>{{poly.k1, poly.k2, poly.k3, poly.k4}});
    if constexpr (std::is_same_v<T, M::SimpleRadialFisheye>) solves = m.k1 != 0.0;
  }
  const D4 fx = all(k.fx), fy = all(k.fy), cx = all(k.cx), cy = all(k.cy);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double* q = in[i].data();
    const D4 u{_mm256_set_pd(q[6], q[4], q[2], q[0])}, v{_mm256_set_pd(q[7], q[5], q[3], q[1])};
    const D4 d0 = (u - cx) / fx, d1 = (v - cy) / fy;
    D4 rx, ry, rz;
    __m256d hard;
    if constexpr (std::is_same_v<T, M::Equirectangular>) {
      D4 slon, clon, slat, clat;
      __m256d in_lon, in_lat;
      sin_cos(d0, slon, clon, in_lon);
      sin_cos(d1, slat, clat, in_lat);
      hard = _mm256_xor_pd(both(in_lon, in_lat), all_lanes());
      rx = clat * slon;
      ry = -slat;
      rz = -(clat * clon);
    } else {
      const D4 rho = sqrt(d0 * d0 + d1 * d1);
      // On the axis, not finite, or beyond the sines' reach: the single-element code.
      hard = _mm256_cmp_pd(rho.v, all(kOnAxisEpsilon).v, _CMP_NGE_UQ);
      hard = _mm256_or_pd(hard, _mm256_cmp_pd(rho.v, all(sc::kReach).v, _CMP_NLE_UQ));
      D4 theta = rho;
      if (solves) theta = theta_by_newton(poly, pick(hard, all(1.0), rho), hard);
      if constexpr (std::is_same_v<T, M::OpenCvFisheye> || std::is_same_v<T, M::RadialFisheye>) {
        // The wide-angle blend starts beyond π/2.
        hard = _mm256_or_pd(hard, gt(rho, all(1.5707963267948966)));
      }
      if (solves) hard = _mm256_or_pd(hard, _mm256_cmp_pd(theta.v, all(reach).v, _CMP_NLE_UQ));
      D4 s, c;
      __m256d in_reach;
      sin_cos(theta, s, c, in_reach);
      rx = s * d0 / rho;
      ry = -(s * d1 / rho);
      rz = -c;
    }
    alignas(32) double ox[4], oy[4], oz[4];
    _mm256_store_pd(ox, rx.v);
    _mm256_store_pd(oy, ry.v);
    _mm256_store_pd(oz, rz.v);
    const int bits = _mm256_movemask_pd(hard);
    for (int j = 0; j < 4; ++j)
      out[i + j] = bits >> j & 1 ? projection_ops::pixel_to_ray(m, k, in[i + j]) : Vec3{ox[j], oy[j], oz[j]};
  }
  for (; i < n; ++i) out[i] = projection_ops::pixel_to_ray(m, k, in[i]);
}

// ---- the thin-prism fisheyes -------------------------------------------------------------------------

// thin_prism_map / rad_tan_map and their derivatives on four lanes.
struct Map4 {
  D4 x, y;
};
struct Jac4 {
  D4 a, b, c, d;
};
__attribute__((target("avx2"), always_inline)) inline Map4 forward(const M::ThinPrismFisheye& m, D4 u, D4 v) {
  const D4 two = all(2.0);
  const D4 q = u * u + v * v;
  const D4 r = q * (all(m.k1) + q * (all(m.k2) + q * (all(m.k3) + q * all(m.k4))));
  const D4 uv = u * v;
  return {u + u * r + all(2.0 * m.p1) * uv + all(m.p2) * (q + two * u * u) + all(m.sx1) * q,
          v + v * r + all(2.0 * m.p2) * uv + all(m.p1) * (q + two * v * v) + all(m.sy1) * q};
}
__attribute__((target("avx2"), always_inline)) inline Jac4 jacobian(const M::ThinPrismFisheye& m, D4 u, D4 v) {
  const D4 one = all(1.0), two = all(2.0);
  const D4 q = u * u + v * v;
  const D4 r = q * (all(m.k1) + q * (all(m.k2) + q * (all(m.k3) + q * all(m.k4))));
  const D4 rp = all(m.k1) + q * (all(2.0 * m.k2) + q * (all(3.0 * m.k3) + q * all(4.0) * all(m.k4)));
  const D4 cross = two * u * v * rp;
  const D4 p1u = all(2.0 * m.p1) * u, p2v = all(2.0 * m.p2) * v;
  return {one + r + two * u * u * rp + all(2.0 * m.p1) * v + all(6.0 * m.p2) * u + all(2.0 * m.sx1) * u,
          cross + p1u + p2v + all(2.0 * m.sx1) * v, cross + p1u + p2v + all(2.0 * m.sy1) * u,
          one + r + two * v * v * rp + all(6.0 * m.p1) * v + all(2.0 * m.p2) * u + all(2.0 * m.sy1) * v};
}
__attribute__((target("avx2"), always_inline)) inline Map4 forward(const M::RadTanThinPrismFisheye& m, D4 u, D4 v) {
  const D4 one = all(1.0), two = all(2.0);
  const D4 q = u * u + v * v;
  const D4 f = one + q * (all(m.k0) + q * (all(m.k1) + q * (all(m.k2) + q * (all(m.k3) + q * (all(m.k4) + q * all(m.k5))))));
  const D4 a = f * u, b = f * v;
  const D4 w = a * a + b * b;
  return {a + all(m.p0) * (w + two * a * a) + all(2.0 * m.p1) * a * b + all(m.s0) * w + all(m.s1) * w * w,
          b + all(2.0 * m.p0) * a * b + all(m.p1) * (w + two * b * b) + all(m.s2) * w + all(m.s3) * w * w};
}
__attribute__((target("avx2"), always_inline)) inline Jac4 jacobian(const M::RadTanThinPrismFisheye& m, D4 u, D4 v) {
  const D4 one = all(1.0), two = all(2.0);
  const D4 q = u * u + v * v;
  const D4 f = one + q * (all(m.k0) + q * (all(m.k1) + q * (all(m.k2) + q * (all(m.k3) + q * (all(m.k4) + q * all(m.k5))))));
  const D4 fp = all(m.k0) +
                q * (all(2.0 * m.k1) +
                     q * (all(3.0 * m.k2) + q * (all(4.0 * m.k3) + q * (all(5.0 * m.k4) + q * all(6.0) * all(m.k5)))));
  const D4 a = f * u, b = f * v;
  const D4 w = a * a + b * b;
  const D4 au = f + two * u * u * fp, av = two * u * v * fp, bu = av, bv = f + two * v * v * fp;
  const D4 xa = one + all(6.0 * m.p0) * a + all(2.0 * m.p1) * b + all(2.0 * m.s0) * a + all(4.0 * m.s1) * w * a;
  const D4 xb = all(2.0 * m.p0) * b + all(2.0 * m.p1) * a + all(2.0 * m.s0) * b + all(4.0 * m.s1) * w * b;
  const D4 ya = all(2.0 * m.p0) * b + all(2.0 * m.p1) * a + all(2.0 * m.s2) * a + all(4.0 * m.s3) * w * a;
  const D4 yb = one + all(2.0 * m.p0) * a + all(6.0 * m.p1) * b + all(2.0 * m.s2) * b + all(4.0 * m.s3) * w * b;
  return {xa * au + xb * bu, xa * av + xb * bv, ya * au + yb * bu, ya * av + yb * bv};
}

template <class T>
auto radial_part(const T& m) {
  if constexpr (std::is_same_v<T, M::ThinPrismFisheye>)
    return rb::OddPoly<4>{{m.k1, m.k2, m.k3, m.k4}};
  else
    return rb::OddPoly<6>{{m.k0, m.k1, m.k2, m.k3, m.k4, m.k5}};
}

// newton::newton_2d from the target on four lanes, each lane stepping and halving as the scalar solve
// does; then newton_2d_from_axis's acceptance of the plain solve. `hard` gains the lanes it does not
// accept (they restart on the branch in the scalar code).
template <class T>
__attribute__((target("avx2"), always_inline)) inline Map4 plain_solve(const T& m, double reach, D4 t0, D4 t1,
                                                                     __m256d& hard) {
  const D4 tolerance = all(1e-10), tiny = all(1e-30);
  D4 u = t0, v = t1;
  __m256d active = but_not(all_lanes(), hard);
  for (int iter = 0; iter < 100 && any(active); ++iter) {
    const Map4 f = forward(m, u, v);
    const D4 fx = f.x - t0, fy = f.y - t1;
    active = but_not(active, lt(abs(fx) + abs(fy), tolerance));
    const Jac4 j = jacobian(m, u, v);
    const D4 det = j.a * j.d - j.b * j.c;
    active = but_not(active, lt(abs(det), tiny));
    if (!any(active)) break;
    const D4 du = (j.d * fx - j.b * fy) / det;
    const D4 dv = (j.a * fy - j.c * fx) / det;
    const D4 norm2 = fx * fx + fy * fy;
    double lambda = 1.0;
    __m256d pending = active;
    for (int trial = 0; trial < 10 && any(pending); ++trial) {
      const D4 l = all(lambda);
      const D4 tu = u - l * du, tv = v - l * dv;
      const Map4 mt = forward(m, tu, tv);
      const D4 rx = mt.x - t0, ry = mt.y - t1;
      const __m256d better = both(pending, lt(rx * rx + ry * ry, norm2));
      u = pick(better, tu, u);
      v = pick(better, tv, v);
      pending = but_not(pending, better);
      lambda *= 0.5;
    }
    if (any(pending)) {
      const D4 l = all(1.0 / 1024.0);  // λ after ten halvings, taken without a test
      u = pick(pending, u - l * du, u);
      v = pick(pending, v - l * dv, v);
    }
  }
  // Kept where the residual meets the tolerance, the determinant is positive and the radius lies where
  // the radial part provably rises.
  const Map4 f = forward(m, u, v);
  const __m256d met = lt(abs(f.x - t0) + abs(f.y - t1), tolerance);
  const Jac4 j = jacobian(m, u, v);
  const __m256d det_ok = gt(j.a * j.d - j.b * j.c, all(0.0));
  const D4 theta = sqrt(u * u + v * v);
  const __m256d rising = le(theta, all(reach));
  hard = _mm256_or_pd(hard, _mm256_xor_pd(both(both(met, det_ok), rising), all_lanes()));
  return {u, v};
}

template <class T>
__attribute__((target("avx2"))) void thin_prism_rays(const T& m, const Vec2* in, Vec3* out, std::size_t n) {
  const auto k = distortion::ops::focal_principal(m);
  const double reach = surely_rising_reach(radial_part(m));
  const D4 fx = all(k.fx), fy = all(k.fy), cx = all(k.cx), cy = all(k.cy);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double* q = in[i].data();
    const D4 pu{_mm256_set_pd(q[6], q[4], q[2], q[0])}, pv{_mm256_set_pd(q[7], q[5], q[3], q[1])};
    const D4 d0 = (pu - cx) / fx, d1 = (pv - cy) / fy;
    const D4 rho = sqrt(d0 * d0 + d1 * d1);
    // On the axis, not finite or in the wide-angle blend: the single-element code.
    __m256d hard = _mm256_cmp_pd(rho.v, all(kOnAxisEpsilon).v, _CMP_NGE_UQ);
    hard = _mm256_or_pd(hard, _mm256_cmp_pd(rho.v, all(1.5707963267948966).v, _CMP_NLE_UQ));
    const Map4 uv = plain_solve(m, reach, pick(hard, all(0.5), d0), pick(hard, all(0.0), d1), hard);
    const D4 theta = sqrt(uv.x * uv.x + uv.y * uv.y);
    hard = _mm256_or_pd(hard, _mm256_cmp_pd(theta.v, all(kOnAxisEpsilon).v, _CMP_NGE_UQ));
    D4 s, c;
    __m256d in_reach;
    sin_cos(theta, s, c, in_reach);
    hard = _mm256_or_pd(hard, _mm256_xor_pd(in_reach, all_lanes()));
    alignas(32) double ox[4], oy[4], oz[4];
    _mm256_store_pd(ox, (s * uv.x / theta).v);
    _mm256_store_pd(oy, (-(s * uv.y / theta)).v);
    _mm256_store_pd(oz, (-c).v);
    const int bits = _mm256_movemask_pd(hard);
    for (int j = 0; j < 4; ++j)
      out[i + j] = bits >> j & 1 ? projection_ops::pixel_to_ray(m, k, in[i + j]) : Vec3{ox[j], oy[j], oz[j]};
  }
  for (; i < n; ++i) out[i] = projection_ops::pixel_to_ray(m, k, in[i]);
}

}  // namespace

bool has_lanes(const intrinsics::CameraModel& model) {
  return std::visit([](const auto& m) { return kRayLanes<std::decay_t<decltype(m)>>; }, model.value);
}

bool pixels_to_rays(const intrinsics::CameraModel& model, const Vec2* in, Vec3* out, std::size_t n) {
  return std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (kRayLanes<T>) {
          if (!all_finite(m)) {
            const auto k = distortion::ops::focal_principal(m);
            for (std::size_t i = 0; i < n; ++i) out[i] = projection_ops::pixel_to_ray(m, k, in[i]);
          } else if constexpr (kThinPrism<T>) {
            thin_prism_rays(m, in, out, n);
          } else {
            radial_rays(m, in, out, n);
          }
          return true;
        }
        return false;
      },
      model.value);
}

}  // namespace orvane_core::camera::lane_fisheye_rays
