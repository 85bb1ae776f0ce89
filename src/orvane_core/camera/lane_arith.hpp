#pragma once

// Four-lane double arithmetic on AVX2 for the lane forms of the lens operations: one IEEE operation per
// operator, never fused, so a lane transcribing a scalar expression gives its bits. Internal to the
// camera folder; only code compiled for AVX2 (target attributes) may call it.

#include <immintrin.h>

#include <limits>

#include "orvane_core/camera/distortion/kernels/lens_angle.hpp"

namespace orvane_core::camera::lane_arith {

// Four doubles with the arithmetic of the scalar expressions they transcribe: one IEEE operation per
// operator, never fused.
struct D4 {
  __m256d v;
};
__attribute__((target("avx2"), always_inline)) inline D4 all(double x) { return {_mm256_set1_pd(x)}; }
__attribute__((target("avx2"), always_inline)) inline D4 operator+(D4 a, D4 b) { return {_mm256_add_pd(a.v, b.v)}; }
__attribute__((target("avx2"), always_inline)) inline D4 operator-(D4 a, D4 b) { return {_mm256_sub_pd(a.v, b.v)}; }
__attribute__((target("avx2"), always_inline)) inline D4 operator*(D4 a, D4 b) { return {_mm256_mul_pd(a.v, b.v)}; }
__attribute__((target("avx2"), always_inline)) inline D4 operator/(D4 a, D4 b) { return {_mm256_div_pd(a.v, b.v)}; }
__attribute__((target("avx2"), always_inline)) inline D4 operator-(D4 a) {
  return {_mm256_xor_pd(a.v, _mm256_set1_pd(-0.0))};
}
// Lane masks: all ones where the comparison holds, with the scalar operators' NaN behaviour.
__attribute__((target("avx2"), always_inline)) inline __m256d gt(D4 a, D4 b) { return _mm256_cmp_pd(a.v, b.v, _CMP_GT_OQ); }
__attribute__((target("avx2"), always_inline)) inline __m256d not_ge(D4 a, D4 b) {
  return _mm256_cmp_pd(a.v, b.v, _CMP_NGE_UQ);
}
__attribute__((target("avx2"), always_inline)) inline __m256d not_le(D4 a, D4 b) {
  return _mm256_cmp_pd(a.v, b.v, _CMP_NLE_UQ);
}
__attribute__((target("avx2"), always_inline)) inline __m256d both(__m256d a, __m256d b) { return _mm256_and_pd(a, b); }

// The masks come from comparisons, all ones or all zeros per lane; the blend is written out because
// the compiler otherwise first re-derives each mask from its sign bit, one more operation per blend.
__attribute__((target("avx2"), always_inline)) inline D4 pick(__m256d mask, D4 yes, D4 no) {
  __m256d r;
  __asm__("vblendvpd %3, %2, %1, %0" : "=x"(r) : "x"(no.v), "x"(yes.v), "x"(mask));
  return {r};
}

__attribute__((target("avx2"), always_inline)) inline D4 abs(D4 a) {
  return {_mm256_andnot_pd(_mm256_set1_pd(-0.0), a.v)};
}
__attribute__((target("avx2"), always_inline)) inline bool any(__m256d mask) { return _mm256_movemask_pd(mask) != 0; }
__attribute__((target("avx2"), always_inline)) inline double lane(D4 a, int i) {
  alignas(32) double v[4];
  _mm256_store_pd(v, a.v);
  return v[i];
}

// Four rays X Y Z X Y Z … at r[0..11] as one register per component: three loads and five shuffles.
__attribute__((target("avx2"), always_inline)) inline void load_rays(const double* r, D4& X, D4& Y, D4& Z) {
  const __m256d a = _mm256_loadu_pd(r), b = _mm256_loadu_pd(r + 4), c = _mm256_loadu_pd(r + 8);
  const __m256d p = _mm256_permute2f128_pd(a, b, 0x30);  // X0 Y0 X2 Y2
  const __m256d q = _mm256_permute2f128_pd(a, c, 0x21);  // Z0 X1 Z2 X3
  const __m256d s = _mm256_permute2f128_pd(b, c, 0x30);  // Y1 Z1 Y3 Z3
  X = {_mm256_blend_pd(p, q, 0b1010)};
  Y = {_mm256_shuffle_pd(p, s, 0b0101)};
  Z = {_mm256_blend_pd(q, s, 0b1010)};
}
__attribute__((target("avx2"), always_inline)) inline __m256d all_lanes() {
  return _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
}
__attribute__((target("avx2"), always_inline)) inline __m256d lt(D4 a, D4 b) { return _mm256_cmp_pd(a.v, b.v, _CMP_LT_OQ); }
__attribute__((target("avx2"), always_inline)) inline __m256d le(D4 a, D4 b) { return _mm256_cmp_pd(a.v, b.v, _CMP_LE_OQ); }
// a and not b.
__attribute__((target("avx2"), always_inline)) inline __m256d but_not(__m256d a, __m256d b) {
  return _mm256_andnot_pd(b, a);
}
__attribute__((target("avx2"), always_inline)) inline D4 sqrt(D4 a) { return {_mm256_sqrt_pd(a.v)}; }
// Whether any lane of any of G masks is set.
template <int G>
__attribute__((target("avx2"), always_inline)) inline bool any_of(const __m256d (&mask)[G]) {
  __m256d acc = mask[0];
  for (int g = 1; g < G; ++g) acc = _mm256_or_pd(acc, mask[g]);
  return any(acc);
}

// Four pixels from p[0..7], laid out u v u v …, as (u[i], v[i]).
__attribute__((target("avx2"), always_inline)) inline void load_pixels(const double* p, D4& u, D4& v) {
  u = {_mm256_set_pd(p[6], p[4], p[2], p[0])};
  v = {_mm256_set_pd(p[7], p[5], p[3], p[1])};
}
// Four rays (x[i], y[i], z[i]) to o[0..11] as x y z x y z ….
__attribute__((target("avx2"), always_inline)) inline void store_rays(D4 x, D4 y, D4 z, double* o) {
  alignas(32) double xs[4], ys[4], zs[4];
  _mm256_store_pd(xs, x.v);
  _mm256_store_pd(ys, y.v);
  _mm256_store_pd(zs, z.v);
  for (int j = 0; j < 4; ++j) {
    o[3 * j] = xs[j];
    o[3 * j + 1] = ys[j];
    o[3 * j + 2] = zs[j];
  }
}
// Four pixels (u[i], v[i]) to o[0..7] as u v u v ….
__attribute__((target("avx2"), always_inline)) inline void store_pixels(__m256d u, __m256d v, double* o) {
  const __m256d lo = _mm256_unpacklo_pd(u, v);  // u0 v0 u2 v2
  const __m256d hi = _mm256_unpackhi_pd(u, v);  // u1 v1 u3 v3
  _mm256_storeu_pd(o, _mm256_permute2f128_pd(lo, hi, 0x20));
  _mm256_storeu_pd(o + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
}

// atan_ratio in two steps, for loops that run them in separate passes: the reduction (its division) and
// the rational on the reduced argument.
struct Reduced {
  D4 t, base, low;
};
// x where mask a holds, y elsewhere where mask b holds, +0 elsewhere.
__attribute__((target("avx2"), always_inline)) inline D4 first_of(__m256d a, double x, __m256d b, double y) {
  return pick(a, all(x), D4{_mm256_and_pd(b, _mm256_set1_pd(y))});
}
__attribute__((target("avx2"), always_inline)) inline Reduced reduce_ratio(D4 n, D4 d) {
  namespace la = distortion::kernels::lens_angle;
  const __m256d big = gt(n, all(la::kTan3PiOver8) * d);
  // Holds where big does too: big is tested first.
  const __m256d mid = gt(n * all(la::kOneOver066), d);
  return {pick(big, -d, pick(mid, n - d, n)) / pick(big, n, pick(mid, n + d, d)),
          first_of(big, la::kPiOver2, mid, la::kPiOver4),
          first_of(big, la::kPiOver2Low, mid, 0.5 * la::kPiOver2Low)};
}
__attribute__((target("avx2"), always_inline)) inline D4 reduced_angle(const Reduced& a) {
  namespace la = distortion::kernels::lens_angle;
  const D4 t = a.t;
  const D4 z = t * t;
  const D4 z2 = z * z;
  const D4 p = (all(la::kP[0]) * z2 + (all(la::kP[1]) * z + all(la::kP[2]))) * z2 + (all(la::kP[3]) * z + all(la::kP[4]));
  const D4 q = ((z + all(la::kQ[0])) * z2 + (all(la::kQ[1]) * z + all(la::kQ[2]))) * z2 + (all(la::kQ[3]) * z + all(la::kQ[4]));
  const D4 r = z * p / q;
  return a.base + ((t * r + t) + a.low);
}
__attribute__((target("avx2"), always_inline)) inline D4 atan_ratio(D4 n, D4 d) { return reduced_angle(reduce_ratio(n, d)); }
__attribute__((target("avx2"), always_inline)) inline D4 scale_factor(D4 n, D4 d) {
  const D4 huge = all(0x1p1000);
  return pick(_mm256_or_pd(gt(n, huge), gt(d, huge)), all(0x1p-64), all(1.0));
}
__attribute__((target("avx2"), always_inline)) inline D4 atan_ratio_scaled(D4 n, D4 d) {
  const D4 f = scale_factor(n, d);
  return atan_ratio(n * f, d * f);
}

// angle_from_axis in the same two steps: the reduction and whether the ray points ahead, then the angle.
struct AxisAngle {
  Reduced r;
  __m256d ahead;
};
__attribute__((target("avx2"), always_inline)) inline AxisAngle reduce_axis_angle(D4 rho, D4 w) {
  const __m256d ahead = gt(w, all(0.0));
  return {reduce_ratio(pick(ahead, rho, -w), pick(ahead, w, rho)), ahead};
}
// reduce_axis_angle(rho, −Z) for a ray's Z, with Z itself for −(−Z).
__attribute__((target("avx2"), always_inline)) inline AxisAngle reduce_axis_angle_of_z(D4 rho, D4 Z) {
  const D4 w = -Z;
  const __m256d ahead = gt(w, all(0.0));
  return {reduce_ratio(pick(ahead, rho, Z), pick(ahead, w, rho)), ahead};
}
__attribute__((target("avx2"), always_inline)) inline D4 axis_angle(const AxisAngle& a) {
  const D4 at = reduced_angle(a.r);
  return pick(a.ahead, at, all(distortion::kernels::lens_angle::kPiOver2) + at);
}
__attribute__((target("avx2"), always_inline)) inline D4 angle_from_axis(D4 rho, D4 w) {
  return axis_angle(reduce_axis_angle(rho, w));
}

// The sign of s on the magnitude of m.
__attribute__((target("avx2"), always_inline)) inline D4 copysign(D4 m, D4 s) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  return {_mm256_or_pd(_mm256_andnot_pd(sign, m.v), _mm256_and_pd(sign, s.v))};
}

// full_atan2 and latitude in the same two steps: the reduction with the left half plane's offset and
// the sign to put on, then the angle.
struct SignedAngle {
  Reduced r;
  D4 offset, sign;
};
__attribute__((target("avx2"), always_inline)) inline SignedAngle reduce_full_atan2(D4 y, D4 x) {
  const D4 inf = all(std::numeric_limits<double>::infinity()), zero = all(0.0), one = all(1.0);
  D4 a = abs(y), b = abs(x);
  const __m256d both_inf = both(_mm256_cmp_pd(a.v, inf.v, _CMP_EQ_OQ), _mm256_cmp_pd(b.v, inf.v, _CMP_EQ_OQ));
  const __m256d both_zero = both(_mm256_cmp_pd(a.v, zero.v, _CMP_EQ_OQ), _mm256_cmp_pd(b.v, zero.v, _CMP_EQ_OQ));
  a = pick(both_inf, one, a);
  b = pick(_mm256_or_pd(both_inf, both_zero), one, b);
  // The sign bit of x as a lane mask.
  const __m256d left = _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_setzero_si256(), _mm256_castpd_si256(x.v)));
  const D4 n = pick(left, b, a), d = pick(left, a, b), f = scale_factor(n, d);
  return {reduce_ratio(n * f, d * f), pick(left, all(distortion::kernels::lens_angle::kPiOver2), zero), y};
}
__attribute__((target("avx2"), always_inline)) inline D4 signed_full_angle(const SignedAngle& a) {
  return copysign(a.offset + reduced_angle(a.r), a.sign);
}
__attribute__((target("avx2"), always_inline)) inline D4 full_atan2(D4 y, D4 x) {
  return signed_full_angle(reduce_full_atan2(y, x));
}
__attribute__((target("avx2"), always_inline)) inline SignedAngle reduce_latitude(D4 y, D4 h) {
  const D4 a = abs(y), f = scale_factor(a, h);
  return {reduce_ratio(a * f, h * f), all(0.0), y};
}
__attribute__((target("avx2"), always_inline)) inline D4 signed_angle(const SignedAngle& a) {
  return copysign(reduced_angle(a.r), a.sign);
}
__attribute__((target("avx2"), always_inline)) inline D4 latitude(D4 y, D4 h) {
  const __m256d infinite = _mm256_cmp_pd(abs(y).v, all(std::numeric_limits<double>::infinity()).v, _CMP_EQ_OQ);
  return pick(infinite, all(std::numeric_limits<double>::quiet_NaN()), signed_angle(reduce_latitude(y, h)));
}

}  // namespace orvane_core::camera::lane_arith
