#pragma once

// Four-lane double arithmetic on AVX2 for the lane forms of the lens operations: one IEEE operation per
// operator, never fused, so a lane transcribing a scalar expression gives its bits. Internal to the
// camera folder; only code compiled for AVX2 (target attributes) may call it.

#include <immintrin.h>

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

__attribute__((target("avx2"), always_inline)) inline D4 pick(__m256d mask, D4 yes, D4 no) {
  return {_mm256_blendv_pd(no.v, yes.v, mask)};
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

// lens_angle.hpp on four lanes: each lane takes its branch's operations.
__attribute__((target("avx2"), always_inline)) inline D4 atan_nonnegative(D4 a) {
  namespace la = distortion::kernels::lens_angle;
  const __m256d big = gt(a, all(la::kTan3PiOver8));
  const __m256d mid = _mm256_andnot_pd(big, gt(a, all(0.66)));
  const D4 one = all(1.0);
  // One division whatever the branch: the small branch's t = a / 1 is a itself.
  const D4 t = pick(big, all(-1.0), pick(mid, a - one, a)) / pick(big, a, pick(mid, a + one, one));
  const D4 base = pick(big, all(la::kPiOver2), pick(mid, all(la::kPiOver4), all(0.0)));
  const D4 low = pick(big, all(la::kPiOver2Low), pick(mid, all(0.5 * la::kPiOver2Low), all(0.0)));
  const D4 z = t * t;
  const D4 p = (((all(la::kP[0]) * z + all(la::kP[1])) * z + all(la::kP[2])) * z + all(la::kP[3])) * z + all(la::kP[4]);
  const D4 q = ((((z + all(la::kQ[0])) * z + all(la::kQ[1])) * z + all(la::kQ[2])) * z + all(la::kQ[3])) * z +
               all(la::kQ[4]);
  const D4 r = z * p / q;
  return base + ((t * r + t) + low);
}
__attribute__((target("avx2"), always_inline)) inline D4 angle_from_axis(D4 rho, D4 w) {
  const __m256d ahead = gt(w, all(0.0));
  const D4 at = atan_nonnegative(pick(ahead, rho, -w) / pick(ahead, w, rho));
  return pick(ahead, at, all(distortion::kernels::lens_angle::kPiOver2) + at);
}

}  // namespace orvane_core::camera::lane_arith
