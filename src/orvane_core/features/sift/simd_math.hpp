#pragma once

// 8-lane polynomial arctangent and exponential shared by the orientation and descriptor kernels. Only
// for use inside functions compiled for AVX2 and FMA.

#include <immintrin.h>

namespace orvane_core::features::sift::simd {

// atan2(gy, gx) in [0, 2π) when `wrap`, else in (−π, π].
__attribute__((target("avx2,fma"))) inline __m256 atan2_poly(__m256 gy, __m256 gx, bool wrap) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 a = _mm256_andnot_ps(sign, gx);
  const __m256 e = _mm256_andnot_ps(sign, gy);
  const __m256 mx = _mm256_max_ps(a, e);
  const __m256 mn = _mm256_min_ps(a, e);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 nonzero = _mm256_cmp_ps(mx, zero, _CMP_NEQ_OQ);
  const __m256 t = _mm256_and_ps(_mm256_div_ps(mn, _mm256_blendv_ps(_mm256_set1_ps(1.0f), mx, nonzero)), nonzero);
  const __m256 z = _mm256_mul_ps(t, t);
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(-0.046496473f), z, _mm256_set1_ps(0.15931422f));
  p = _mm256_fmsub_ps(p, z, _mm256_set1_ps(0.32762277f));
  __m256 phi = _mm256_fmadd_ps(_mm256_mul_ps(t, z), p, t);
  phi = _mm256_blendv_ps(phi, _mm256_sub_ps(_mm256_set1_ps(1.5707964f), phi), _mm256_cmp_ps(e, a, _CMP_GT_OQ));
  phi = _mm256_blendv_ps(phi, _mm256_sub_ps(_mm256_set1_ps(3.1415927f), phi), _mm256_cmp_ps(gx, zero, _CMP_LT_OQ));
  phi = _mm256_blendv_ps(phi, _mm256_sub_ps(zero, phi), _mm256_cmp_ps(gy, zero, _CMP_LT_OQ));
  if (wrap) phi = _mm256_blendv_ps(phi, _mm256_add_ps(phi, _mm256_set1_ps(6.2831855f)), _mm256_cmp_ps(phi, zero, _CMP_LT_OQ));
  return phi;
}

// exp(max(x, −87)) by a degree-5 polynomial and an exponent-field power of two.
__attribute__((target("avx2,fma"))) inline __m256 exp_poly(__m256 x) {
  const __m256 a = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
  const __m256 k = _mm256_round_ps(_mm256_mul_ps(a, _mm256_set1_ps(1.442695f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 f = _mm256_fnmadd_ps(k, _mm256_set1_ps(0.6931472f), a);
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(0.008333334f), f, _mm256_set1_ps(0.041666668f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.16666667f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.5f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

}  // namespace orvane_core::features::sift::simd
