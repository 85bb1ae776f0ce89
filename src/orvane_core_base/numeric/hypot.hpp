#pragma once

#include <immintrin.h>

#include <cmath>
#include <utility>

namespace orvane_core_base::numeric {

// √(x² + y²) with the bits of std::hypot, inlined: the square root of the rounded sum is corrected by
// one Newton step whose residual is formed without cancellation (Borges' method, which the C library
// uses too). Magnitudes where the squares could overflow or lose bits, zeros and non-finite values
// take the library call, so every input keeps the library's answer.
inline double hypot(double x, double y) {
  const double fx = std::fabs(x), fy = std::fabs(y);
  // Selects rather than branches: the two correction forms alternate unpredictably over data.
  const double ax = fx < fy ? fy : fx, ay = fx < fy ? fx : fy;
  if (!(ax <= 0x1p500) || !(ay >= 0x1p-500)) [[unlikely]]
    return std::hypot(x, y);
  const double h = std::sqrt(ax * ax + ay * ay);
  const bool near = h <= 2.0 * ay;
  const double delta = h - (near ? ay : ax);
  const double t1n = ax * (2.0 * delta - ax), t2n = (delta - 2.0 * (ax - ay)) * delta;
  const double t1f = 2.0 * delta * (ax - 2.0 * ay), t2f = (4.0 * delta - ay) * ay + delta * delta;
  const double t = near ? t1n + t2n : t1f + t2f;
  return h - t / (2.0 * h);
}

#pragma GCC push_options
#pragma GCC target("avx2")

// Four lanes of `hypot` into `out`, with the same operations lane by lane; false (nothing written)
// when a lane needs the library's fallback. `sign` holds −0.0 in every lane.
inline bool hypot4(__m256d x, __m256d y, __m256d sign, double* out) {
  const __m256d fx = _mm256_andnot_pd(sign, x), fy = _mm256_andnot_pd(sign, y);
  const __m256d swap = _mm256_cmp_pd(fx, fy, _CMP_LT_OQ);
  const __m256d ax = _mm256_blendv_pd(fx, fy, swap), ay = _mm256_blendv_pd(fy, fx, swap);
  const __m256d safe = _mm256_and_pd(_mm256_cmp_pd(ax, _mm256_set1_pd(0x1p500), _CMP_LE_OQ),
                                     _mm256_cmp_pd(ay, _mm256_set1_pd(0x1p-500), _CMP_GE_OQ));
  if (_mm256_movemask_pd(safe) != 0xF) return false;
  const __m256d two = _mm256_set1_pd(2.0), four = _mm256_set1_pd(4.0);
  const __m256d h = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(ax, ax), _mm256_mul_pd(ay, ay)));
  const __m256d near = _mm256_cmp_pd(h, _mm256_mul_pd(two, ay), _CMP_LE_OQ);
  const __m256d delta = _mm256_sub_pd(h, _mm256_blendv_pd(ax, ay, near));
  const __m256d t1n = _mm256_mul_pd(ax, _mm256_sub_pd(_mm256_mul_pd(two, delta), ax));
  const __m256d t2n = _mm256_mul_pd(_mm256_sub_pd(delta, _mm256_mul_pd(two, _mm256_sub_pd(ax, ay))), delta);
  const __m256d t1f = _mm256_mul_pd(_mm256_mul_pd(two, delta), _mm256_sub_pd(ax, _mm256_mul_pd(two, ay)));
  const __m256d t2f = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(four, delta), ay), ay),
                                    _mm256_mul_pd(delta, delta));
  const __m256d t = _mm256_blendv_pd(_mm256_add_pd(t1f, t2f), _mm256_add_pd(t1n, t2n), near);
  _mm256_storeu_pd(out, _mm256_sub_pd(h, _mm256_div_pd(t, _mm256_mul_pd(two, h))));
  return true;
}

#pragma GCC pop_options

}  // namespace orvane_core_base::numeric
