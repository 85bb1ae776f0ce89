#include "orvane_core/camera/lane_fisheye_rays.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <type_traits>
#include <variant>

#include "orvane_core/camera/distortion/kernels/lens_sincos.hpp"
#include "orvane_core/camera/distortion/kernels/prism_branch.hpp"
#include "orvane_core/camera/distortion/kernels/radial_branch.hpp"
#include "orvane_core/camera/lane_arith.hpp"
#include "orvane_core/camera/lane_prism_maps.hpp"
#include "orvane_core/camera/projection_ops.hpp"

namespace orvane_core::camera::lane_fisheye_rays {

namespace {

using M = intrinsics::CameraModel;
using namespace lane_arith;
namespace sc = distortion::kernels::lens_sincos;
namespace rb = distortion::kernels::radial_branch;
namespace pb = distortion::kernels::prism_branch;

template <class T>
inline constexpr bool kRadialPoly =
    std::is_same_v<T, M::OpenCvFisheye> || std::is_same_v<T, M::SimpleRadialFisheye> ||
    std::is_same_v<T, M::RadialFisheye>;
template <class T>
inline constexpr bool kThinPrism =
    std::is_same_v<T, M::ThinPrismFisheye> || std::is_same_v<T, M::RadTanThinPrismFisheye>;
template <class T>
inline constexpr bool kRayLanes =
    kRadialPoly<T> || kThinPrism<T> || std::is_same_v<T, M::EquidistantFisheye> ||
    std::is_same_v<T, M::Equirectangular>;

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
  const D4 r = all(sc::kS[1]) +
               z * (all(sc::kS[2]) + z * (all(sc::kS[3]) + z * (all(sc::kS[4]) + z * all(sc::kS[5]))));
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

// The rays of four pixels, the `hard` lanes' from the single-element code.
template <class T>
__attribute__((target("avx2"), always_inline)) inline void store_or_redo(const T& m, const intrinsics::FocalPrincipal& k,
                                                                         D4 x, D4 y, D4 z, __m256d hard,
                                                                         const Vec2* in, Vec3* out) {
  store_rays(x, y, z, out[0].data());
  const int bits = _mm256_movemask_pd(hard);
  for (int j = 0; j < 4; ++j) {
    if (bits >> j & 1) out[j] = projection_ops::pixel_to_ray(m, k, in[j]);
  }
}

// ---- the rising branch of the radial polynomial -----------------------------------------------------

// The largest angle b in [0, π] with sure(b), for a test that holds up to some angle and fails beyond (the
// bounds fall monotonically with b, each step rounding monotonically), so that sure(θ) holds exactly for
// θ ≤ b.
template <class Sure>
double sure_reach(const Sure& sure) {
  if (sure(std::numbers::pi)) return std::numbers::pi;
  auto lo = std::bit_cast<std::uint64_t>(0.0), hi = std::bit_cast<std::uint64_t>(std::numbers::pi);
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (sure(std::bit_cast<double>(mid)))
      lo = mid;
    else
      hi = mid;
  }
  return std::bit_cast<double>(lo);
}
template <int N>
double surely_rising_reach(const rb::OddPoly<N>& poly) {
  return sure_reach([&](double b) { return poly.surely_rising_to(b); });
}

template <class T>
inline bool all_finite(const T& m) {
  static_assert(sizeof(T) % sizeof(double) == 0);  // the models are plain lists of doubles
  const auto values = std::bit_cast<std::array<double, sizeof(T) / sizeof(double)>>(m);
  return std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); });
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
  return all(1.0) +
         t2 * (all(3.0 * k.k1) + t2 * (all(5.0 * k.k2) + t2 * (all(7.0 * k.k3) + t2 * all(9.0) * all(k.k4))));
}
__attribute__((target("avx2"), always_inline)) inline D4 poly_value(const Poly4& k, D4 t) {
  const D4 t2 = t * t;
  return t * (all(1.0) + t2 * (all(k.k1) + t2 * (all(k.k2) + t2 * (all(k.k3) + t2 * all(k.k4)))));
}

// recover_theta_equidistant's clamped Newton steps from θd on G groups of four lanes (independent groups
// interleave); `hard` gains the lanes that leave them (the slope folds, no convergence).
template <int G>
__attribute__((target("avx2"), always_inline)) inline void theta_by_newton(const Poly4& k,
                                                                           const D4 (&theta_d)[G],
                                                                           D4 (&theta)[G],
                                                                           __m256d (&hard)[G]) {
  const D4 zero = all(0.0), pi = all(std::numbers::pi);
  __m256d active[G];
  for (int g = 0; g < G; ++g) {
    theta[g] = D4{_mm256_min_pd(theta_d[g].v, pi.v)};  // theta_d is finite here
    hard[g] = _mm256_or_pd(hard[g], _mm256_cmp_pd(poly_slope(k, theta[g]).v, zero.v, _CMP_NGT_UQ));
    active[g] = but_not(all_lanes(), hard[g]);
  }
  for (int i = 0; i < 100 && any_of(active); ++i) {
    for (int g = 0; g < G; ++g) {
      const D4 d = poly_slope(k, theta[g]);
      const __m256d fold = both(active[g], le(d, zero));
      hard[g] = _mm256_or_pd(hard[g], fold);
      active[g] = but_not(active[g], fold);
      const D4 step = (poly_value(k, theta[g]) - theta_d[g]) / d;
      const D4 next{_mm256_min_pd(_mm256_max_pd((theta[g] - step).v, zero.v), pi.v)};
      theta[g] = pick(active[g], next, theta[g]);
      active[g] = but_not(active[g], lt(abs(step), all(1e-10)));
    }
  }
  for (int g = 0; g < G; ++g) hard[g] = _mm256_or_pd(hard[g], active[g]);
}

// The batch-fixed part of the polynomial fisheyes' recovery.
struct RadialSetup {
  Poly4 poly{};
  double reach = 0.0;  // the provably rising reach
  bool solves = false;
};

// Pixel rays of in[0 .. 4G) of the polynomial fisheyes, the equidistant fisheye and the equirectangular
// camera.
template <int G, class T>
__attribute__((target("avx2"), always_inline)) inline void radial_group(const T& m,
                                                                        const intrinsics::FocalPrincipal& k,
                                                                        const RadialSetup& setup,
                                                                        const Vec2* in, Vec3* out) {
  const D4 fx = all(k.fx), fy = all(k.fy), cx = all(k.cx), cy = all(k.cy);
  D4 d0[G], d1[G], rx[G], ry[G], rz[G];
  __m256d hard[G];
  for (int g = 0; g < G; ++g) {
    D4 u, v;
    load_pixels(in[4 * g].data(), u, v);
    d0[g] = (u - cx) / fx;
    d1[g] = (v - cy) / fy;
  }
  if constexpr (std::is_same_v<T, M::Equirectangular>) {
    for (int g = 0; g < G; ++g) {
      D4 slon, clon, slat, clat;
      __m256d in_lon, in_lat;
      sin_cos(d0[g], slon, clon, in_lon);
      sin_cos(d1[g], slat, clat, in_lat);
      hard[g] = _mm256_xor_pd(both(in_lon, in_lat), all_lanes());
      rx[g] = clat * slon;
      ry[g] = -slat;
      rz[g] = -(clat * clon);
    }
  } else {
    D4 rho[G], theta[G];
    for (int g = 0; g < G; ++g) {
      rho[g] = sqrt(d0[g] * d0[g] + d1[g] * d1[g]);
      // On the axis, not finite, or beyond the sines' reach: the single-element code.
      hard[g] = _mm256_cmp_pd(rho[g].v, all(kOnAxisEpsilon).v, _CMP_NGE_UQ);
      hard[g] = _mm256_or_pd(hard[g], _mm256_cmp_pd(rho[g].v, all(sc::kReach).v, _CMP_NLE_UQ));
      if constexpr (std::is_same_v<T, M::OpenCvFisheye> || std::is_same_v<T, M::RadialFisheye>) {
        // The wide-angle blend starts beyond π/2.
        hard[g] = _mm256_or_pd(hard[g], gt(rho[g], all(distortion::kernels::lens_angle::kPiOver2)));
      }
      theta[g] = rho[g];
    }
    if (setup.solves) {
      D4 theta_d[G];
      for (int g = 0; g < G; ++g) theta_d[g] = pick(hard[g], all(1.0), rho[g]);
      theta_by_newton<G>(setup.poly, theta_d, theta, hard);
      for (int g = 0; g < G; ++g)
        hard[g] = _mm256_or_pd(hard[g], _mm256_cmp_pd(theta[g].v, all(setup.reach).v, _CMP_NLE_UQ));
    }
    for (int g = 0; g < G; ++g) {
      D4 s, c;
      __m256d in_reach;
      sin_cos(theta[g], s, c, in_reach);
      rx[g] = s * d0[g] / rho[g];
      ry[g] = -(s * d1[g] / rho[g]);
      rz[g] = -c;
    }
  }
  for (int g = 0; g < G; ++g) store_or_redo(m, k, rx[g], ry[g], rz[g], hard[g], in + 4 * g, out + 4 * g);
}

template <class T>
__attribute__((target("avx2"))) void radial_rays(const T& m, const Vec2* in, Vec3* out, std::size_t n) {
  const auto k = distortion::ops::focal_principal(m);
  RadialSetup setup;
  if constexpr (kRadialPoly<T>) {
    setup.poly = poly4(m);
    setup.reach =
        surely_rising_reach(rb::OddPoly<4>{{setup.poly.k1, setup.poly.k2, setup.poly.k3, setup.poly.k4}});
    setup.solves = true;
    if constexpr (std::is_same_v<T, M::SimpleRadialFisheye>) setup.solves = m.k1 != 0.0;
  }
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) radial_group<2>(m, k, setup, in + i, out + i);
  for (; i + 4 <= n; i += 4) radial_group<1>(m, k, setup, in + i, out + i);
  for (; i < n; ++i) out[i] = projection_ops::pixel_to_ray(m, k, in[i]);
}

// ---- the thin-prism fisheyes -------------------------------------------------------------------------

// thin_prism_map / rad_tan_map and their derivatives on four lanes. The map keeps q = u² + v² and its
// radial term (R, or the factor F) for the derivative at the same point.
struct Map4 {
  D4 x, y, q, radial;
};
struct Jac4 {
  D4 a, b, c, d;
};
__attribute__((target("avx2"), always_inline)) inline Map4 forward(const M::ThinPrismFisheye& m, D4 u, D4 v) {
  const D4 q = u * u + v * v;
  const D4 r = q * (all(m.k1) + q * (all(m.k2) + q * (all(m.k3) + q * all(m.k4))));
  Map4 out{{}, {}, q, r};
  thin_prism_point(m, u, v, q, r, out.x, out.y);
  return out;
}
__attribute__((target("avx2"), always_inline)) inline Jac4 jacobian(const M::ThinPrismFisheye& m, D4 u, D4 v,
                                                                    const Map4& at) {
  const D4 one = all(1.0), two = all(2.0);
  const D4 q = at.q, r = at.radial;
  const D4 rp = all(m.k1) + q * (all(2.0 * m.k2) + q * (all(3.0 * m.k3) + q * all(4.0) * all(m.k4)));
  const D4 cross = two * u * v * rp;
  const D4 p1u = all(2.0 * m.p1) * u, p2v = all(2.0 * m.p2) * v;
  return {one + r + two * u * u * rp + all(2.0 * m.p1) * v + all(6.0 * m.p2) * u + all(2.0 * m.sx1) * u,
          cross + p1u + p2v + all(2.0 * m.sx1) * v, cross + p1u + p2v + all(2.0 * m.sy1) * u,
          one + r + two * v * v * rp + all(6.0 * m.p1) * v + all(2.0 * m.p2) * u + all(2.0 * m.sy1) * v};
}
__attribute__((target("avx2"), always_inline)) inline Map4 forward(const M::RadTanThinPrismFisheye& m, D4 u,
                                                                   D4 v) {
  const D4 q = u * u + v * v;
  const D4 f =
      all(1.0) +
      q * (all(m.k0) + q * (all(m.k1) + q * (all(m.k2) + q * (all(m.k3) + q * (all(m.k4) + q * all(m.k5))))));
  Map4 out{{}, {}, q, f};
  rad_tan_point(m, u, v, q, f, out.x, out.y);
  return out;
}
__attribute__((target("avx2"), always_inline)) inline Jac4 jacobian(const M::RadTanThinPrismFisheye& m, D4 u,
                                                                    D4 v, const Map4& at) {
  const D4 one = all(1.0), two = all(2.0);
  const D4 q = at.q, f = at.radial;
  const D4 fp =
      all(m.k0) +
      q * (all(2.0 * m.k1) +
           q * (all(3.0 * m.k2) + q * (all(4.0 * m.k3) + q * (all(5.0 * m.k4) + q * all(6.0) * all(m.k5)))));
  const D4 a = f * u, b = f * v;
  const D4 w = a * a + b * b;
  const D4 au = f + two * u * u * fp, av = two * u * v * fp, bu = av, bv = f + two * v * v * fp;
  const D4 xa =
      one + all(6.0 * m.p0) * a + all(2.0 * m.p1) * b + all(2.0 * m.s0) * a + all(4.0 * m.s1) * w * a;
  const D4 xb = all(2.0 * m.p0) * b + all(2.0 * m.p1) * a + all(2.0 * m.s0) * b + all(4.0 * m.s1) * w * b;
  const D4 ya = all(2.0 * m.p0) * b + all(2.0 * m.p1) * a + all(2.0 * m.s2) * a + all(4.0 * m.s3) * w * a;
  const D4 yb =
      one + all(2.0 * m.p0) * a + all(6.0 * m.p1) * b + all(2.0 * m.s2) * b + all(4.0 * m.s3) * w * b;
  return {xa * au + xb * bu, xa * av + xb * bv, ya * au + yb * bu, ya * av + yb * bv};
}

// The branch the scalar solve keeps its plain answer on (tangential and prism terms included).
template <class T>
auto branch_of(const T& m) {
  if constexpr (std::is_same_v<T, M::ThinPrismFisheye>)
    return pb::thin_prism_branch(m.k1, m.k2, m.p1, m.p2, m.k3, m.k4, m.sx1, m.sy1);
  else
    return pb::rad_tan_branch(distortion::ops::rad_tan_coeffs(m));
}

// newton::newton_2d from the target on G groups of four lanes (independent groups interleave, hiding
// the latency of each step's long chain), each lane stepping and halving as the scalar solve does; then
// newton_2d_from_axis's acceptance of the plain solve. `hard` gains the lanes it does not accept (they
// restart on the branch in the scalar code). The map at an accepted trial point is the map at the next
// iterate, and a lane leaves where the map and its derivative were last evaluated, so both carry over
// instead of being evaluated again.
template <int G, class T>
__attribute__((target("avx2"), always_inline)) inline void plain_solve(const T& m, double reach,
                                                                       const D4 (&t0)[G], const D4 (&t1)[G],
                                                                       D4 (&u)[G], D4 (&v)[G],
                                                                       __m256d (&hard)[G]) {
  const D4 tolerance = all(1e-10), tiny = all(1e-30), zero = all(0.0);
  __m256d active[G], accept[G];  // accept: left with the residual met and a positive determinant
  Map4 f[G];
  for (int g = 0; g < G; ++g) {
    u[g] = t0[g];
    v[g] = t1[g];
    active[g] = but_not(all_lanes(), hard[g]);
    accept[g] = _mm256_setzero_pd();
    f[g] = forward(m, u[g], v[g]);
  }
  for (int iter = 0; iter < 100 && any_of(active); ++iter) {
    D4 du[G], dv[G], norm2[G];
    for (int g = 0; g < G; ++g) {
      const D4 fx = f[g].x - t0[g], fy = f[g].y - t1[g];
      const __m256d met = both(active[g], lt(abs(fx) + abs(fy), tolerance));
      const Jac4 j = jacobian(m, u[g], v[g], f[g]);
      const D4 det = j.a * j.d - j.b * j.c;
      accept[g] = _mm256_or_pd(accept[g], both(met, gt(det, zero)));
      active[g] = but_not(but_not(active[g], met), lt(abs(det), tiny));
      du[g] = (j.d * fx - j.b * fy) / det;
      dv[g] = (j.a * fy - j.c * fx) / det;
      norm2[g] = fx * fx + fy * fy;
    }
    if (!any_of(active)) break;
    double lambda = 1.0;
    __m256d pending[G];
    for (int g = 0; g < G; ++g) pending[g] = active[g];
    for (int trial = 0; trial < 10 && any_of(pending); ++trial) {
      const D4 l = all(lambda);
      for (int g = 0; g < G; ++g) {
        const D4 tu = u[g] - l * du[g], tv = v[g] - l * dv[g];
        const Map4 mt = forward(m, tu, tv);
        const D4 rx = mt.x - t0[g], ry = mt.y - t1[g];
        const __m256d better = both(pending[g], lt(rx * rx + ry * ry, norm2[g]));
        u[g] = pick(better, tu, u[g]);
        v[g] = pick(better, tv, v[g]);
        f[g] = {pick(better, mt.x, f[g].x), pick(better, mt.y, f[g].y), pick(better, mt.q, f[g].q),
                pick(better, mt.radial, f[g].radial)};
        pending[g] = but_not(pending[g], better);
      }
      lambda *= 0.5;
    }
    for (int g = 0; g < G; ++g) {
      if (!any(pending[g])) continue;
      const D4 l = all(1.0 / 1024.0);  // λ after ten halvings, taken without a test
      u[g] = pick(pending[g], u[g] - l * du[g], u[g]);
      v[g] = pick(pending[g], v[g] - l * dv[g], v[g]);
      const Map4 fp = forward(m, u[g], v[g]);
      f[g] = {pick(pending[g], fp.x, f[g].x), pick(pending[g], fp.y, f[g].y), pick(pending[g], fp.q, f[g].q),
              pick(pending[g], fp.radial, f[g].radial)};
    }
  }
  // Kept where the radius also lies where the map provably keeps its branch; a lane still stepping after
  // the last iteration is left to the scalar code.
  for (int g = 0; g < G; ++g) {
    const D4 theta = sqrt(u[g] * u[g] + v[g] * v[g]);
    const __m256d kept = both(but_not(accept[g], active[g]), le(theta, all(reach)));
    hard[g] = _mm256_or_pd(hard[g], _mm256_xor_pd(kept, all_lanes()));
  }
}

// Pixel rays of in[0 .. 4G) of a thin-prism fisheye.
template <int G, class T>
__attribute__((target("avx2"), always_inline)) inline void thin_prism_group(
    const T& m, const intrinsics::FocalPrincipal& k, double reach, const Vec2* in, Vec3* out) {
  const D4 fx = all(k.fx), fy = all(k.fy), cx = all(k.cx), cy = all(k.cy);
  D4 d0[G], d1[G], rho[G], u[G], v[G];
  __m256d hard[G];
  for (int g = 0; g < G; ++g) {
    D4 pu, pv;
    load_pixels(in[4 * g].data(), pu, pv);
    const D4 x = (pu - cx) / fx, y = (pv - cy) / fy;
    rho[g] = sqrt(x * x + y * y);
    // On the axis, not finite or in the wide-angle blend: the single-element code.
    hard[g] = _mm256_cmp_pd(rho[g].v, all(kOnAxisEpsilon).v, _CMP_NGE_UQ);
    hard[g] = _mm256_or_pd(hard[g], _mm256_cmp_pd(rho[g].v, all(distortion::kernels::lens_angle::kPiOver2).v, _CMP_NLE_UQ));
    d0[g] = pick(hard[g], all(0.5), x);
    d1[g] = pick(hard[g], all(0.0), y);
  }
  plain_solve<G>(m, reach, d0, d1, u, v, hard);
  for (int g = 0; g < G; ++g) {
    const D4 theta = sqrt(u[g] * u[g] + v[g] * v[g]);
    hard[g] = _mm256_or_pd(hard[g], _mm256_cmp_pd(theta.v, all(kOnAxisEpsilon).v, _CMP_NGE_UQ));
    D4 s, c;
    __m256d in_reach;
    sin_cos(theta, s, c, in_reach);
    hard[g] = _mm256_or_pd(hard[g], _mm256_xor_pd(in_reach, all_lanes()));
    store_or_redo(m, k, s * u[g] / theta, -(s * v[g] / theta), -c, hard[g], in + 4 * g, out + 4 * g);
  }
}

template <class T>
__attribute__((target("avx2"))) void thin_prism_rays(const T& m, const Vec2* in, Vec3* out, std::size_t n) {
  const auto k = distortion::ops::focal_principal(m);
  const auto branch = branch_of(m);
  const double reach = sure_reach([&](double b) { return branch.surely_within(b); });
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) thin_prism_group<2>(m, k, reach, in + i, out + i);
  for (; i + 4 <= n; i += 4) thin_prism_group<1>(m, k, reach, in + i, out + i);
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
