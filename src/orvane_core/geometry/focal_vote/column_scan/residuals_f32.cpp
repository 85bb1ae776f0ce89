#include "orvane_core/geometry/focal_vote/column_scan/residuals_f32.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::geometry::focal_vote::column_scan::residuals {

namespace simd = orvane_core_base::numeric::simd;

namespace {

constexpr float kFloor = 1e-15f;
constexpr float kHalfPiF = 1.5707964f;
constexpr float kPiF = 3.1415927f;

// Single-precision roundings of the double arc-cosine polynomial, c0..c13.
constexpr float kC[14] = {0.16666667f,  0.075f,        0.04464286f,  0.030381944f, 0.022372153f,
                          0.017352914f, 0.013962289f,  0.011581749f, 0.009513962f, 0.009846417f,
                          0.001290912f, 0.023360979f,  -0.02410373f, 0.032387618f};

struct M9 {
  float m[9];
};

M9 round_matrix(const Mat3& e) {
  M9 r{};
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 3; ++k) r.m[3 * j + k] = static_cast<float>(e[j][k]);
  return r;
}

// max/min that return the constant when the other operand is not a number, as the vector forms do.
inline float max_or(float v, float c) { return v > c ? v : c; }
inline float min_or(float v, float c) { return v < c ? v : c; }

// Residual of x against the plane of normal n = M·y, where M is E (side true) or Eᵀ (side false)
// given as m[3·row + col].
inline float plane_residual_f32(const float* m, float y0, float y1, float y2, float x0, float x1, float x2) {
  const float n0 = (m[0] * y0 + m[1] * y1) + m[2] * y2;
  const float n1 = (m[3] * y0 + m[4] * y1) + m[5] * y2;
  const float n2 = (m[6] * y0 + m[7] * y1) + m[8] * y2;
  const float dot = (x0 * n0 + x1 * n1) + x2 * n2;
  const float len = std::sqrt((n0 * n0 + n1 * n1) + n2 * n2);
  return min_or(std::fabs(dot) / max_or(len, kFloor), 1.0f);
}

// E, or Eᵀ for side false, in row order: the matrix whose rows give the normal's components.
M9 normal_matrix_f32(const Mat3& e, bool side) {
  M9 m = round_matrix(e);
  if (!side) {
    M9 t{};
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) t.m[3 * j + k] = m.m[3 * k + j];
    return t;
  }
  return m;
}

void epipolar_portable(const M9& m, const float* yx, const float* yy, const float* yz, const float* xx,
                       const float* xy, const float* xz, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = plane_residual_f32(m.m, yx[i], yy[i], yz[i], xx[i], xy[i], xz[i]);
}

#pragma GCC push_options
#pragma GCC target("avx2")

void epipolar_avx2_core_f32(const M9& mm, const float* yx, const float* yy, const float* yz, const float* xx,
                            const float* xy, const float* xz, std::size_t n, float* out) {
  const float* m = mm.m;
  __m256 b[9];
  for (int k = 0; k < 9; ++k) b[k] = _mm256_set1_ps(m[k]);
  const __m256 floor = _mm256_set1_ps(kFloor);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 y0 = _mm256_loadu_ps(yx + i), y1 = _mm256_loadu_ps(yy + i), y2 = _mm256_loadu_ps(yz + i);
    const __m256 x0 = _mm256_loadu_ps(xx + i), x1 = _mm256_loadu_ps(xy + i), x2 = _mm256_loadu_ps(xz + i);
    const __m256 n0 = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(b[0], y0), _mm256_mul_ps(b[1], y1)),
                                    _mm256_mul_ps(b[2], y2));
    const __m256 n1 = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(b[3], y0), _mm256_mul_ps(b[4], y1)),
                                    _mm256_mul_ps(b[5], y2));
    const __m256 n2 = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(b[6], y0), _mm256_mul_ps(b[7], y1)),
                                    _mm256_mul_ps(b[8], y2));
    const __m256 dot = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(x0, n0), _mm256_mul_ps(x1, n1)),
                                     _mm256_mul_ps(x2, n2));
    const __m256 len = _mm256_sqrt_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(n0, n0), _mm256_mul_ps(n1, n1)), _mm256_mul_ps(n2, n2)));
    // max/min return their second operand when the first is NaN, as max_or/min_or do.
    const __m256 q = _mm256_div_ps(_mm256_andnot_ps(sign, dot), _mm256_max_ps(len, floor));
    _mm256_storeu_ps(out + i, _mm256_min_ps(q, one));
  }
  for (; i < n; ++i) out[i] = plane_residual_f32(m, yx[i], yy[i], yz[i], xx[i], xy[i], xz[i]);
}

#pragma GCC pop_options

}  // namespace

float rotation_angle_f32(const float* r, const float* a, const float* b) {
  const float px = (r[0] * a[0] + r[1] * a[1]) + r[2] * a[2];
  const float py = (r[3] * a[0] + r[4] * a[1]) + r[5] * a[2];
  const float pz = (r[6] * a[0] + r[7] * a[1]) + r[8] * a[2];
  const float c0 = py * b[2] - pz * b[1];
  const float c1 = pz * b[0] - px * b[2];
  const float c2 = px * b[1] - py * b[0];
  float s = std::sqrt((c0 * c0 + c1 * c1) + c2 * c2);
  s = min_or(s, 1.0f);  // NaN and +inf become 1
  const bool big = s > 0.5f;
  float z;
  float t;
  if (big) {
    z = (1.0f - s) * 0.5f;
    t = std::sqrt(z);
  } else {
    z = s * s;
    t = s;
  }
  float p = kC[13];
  for (int k = 12; k >= 0; --k) p = p * z + kC[k];
  const float u = t + (t * z) * p;
  const float g = big ? kHalfPiF - (u + u) : u;
  const float dot = (px * b[0] + py * b[1]) + pz * b[2];
  return dot < 0.0f ? kPiF - g : g;
}

namespace {

#pragma GCC push_options
#pragma GCC target("avx2")

void rotation_avx2_core(const float* r, const float* ax, const float* ay, const float* az, const float* bx,
                        const float* by, const float* bz, std::size_t m, float* out) {
  __m256 rr[9];
  for (int k = 0; k < 9; ++k) rr[k] = _mm256_set1_ps(r[k]);
  __m256 c[14];
  for (int k = 0; k < 14; ++k) c[k] = _mm256_set1_ps(kC[k]);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 half_pi = _mm256_set1_ps(kHalfPiF);
  const __m256 pi = _mm256_set1_ps(kPiF);
  const __m256 zero = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    const __m256 a0 = _mm256_loadu_ps(ax + i), a1 = _mm256_loadu_ps(ay + i), a2 = _mm256_loadu_ps(az + i);
    const __m256 b0 = _mm256_loadu_ps(bx + i), b1 = _mm256_loadu_ps(by + i), b2 = _mm256_loadu_ps(bz + i);
    const __m256 px = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(rr[0], a0), _mm256_mul_ps(rr[1], a1)),
                                    _mm256_mul_ps(rr[2], a2));
    const __m256 py = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(rr[3], a0), _mm256_mul_ps(rr[4], a1)),
                                    _mm256_mul_ps(rr[5], a2));
    const __m256 pz = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(rr[6], a0), _mm256_mul_ps(rr[7], a1)),
                                    _mm256_mul_ps(rr[8], a2));
    const __m256 c0 = _mm256_sub_ps(_mm256_mul_ps(py, b2), _mm256_mul_ps(pz, b1));
    const __m256 c1 = _mm256_sub_ps(_mm256_mul_ps(pz, b0), _mm256_mul_ps(px, b2));
    const __m256 c2 = _mm256_sub_ps(_mm256_mul_ps(px, b1), _mm256_mul_ps(py, b0));
    __m256 s = _mm256_sqrt_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(c0, c0), _mm256_mul_ps(c1, c1)), _mm256_mul_ps(c2, c2)));
    s = _mm256_min_ps(s, one);
    const __m256 big = _mm256_cmp_ps(s, half, _CMP_GT_OQ);
    const __m256 z_big = _mm256_mul_ps(_mm256_sub_ps(one, s), half);
    const __m256 z = _mm256_blendv_ps(_mm256_mul_ps(s, s), z_big, big);
    const __m256 t = _mm256_blendv_ps(s, _mm256_sqrt_ps(z_big), big);
    __m256 p = c[13];
    for (int k = 12; k >= 0; --k) p = _mm256_add_ps(_mm256_mul_ps(p, z), c[k]);
    const __m256 u = _mm256_add_ps(t, _mm256_mul_ps(_mm256_mul_ps(t, z), p));
    const __m256 g = _mm256_blendv_ps(u, _mm256_sub_ps(half_pi, _mm256_add_ps(u, u)), big);
    const __m256 dot = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(px, b0), _mm256_mul_ps(py, b1)),
                                     _mm256_mul_ps(pz, b2));
    const __m256 neg = _mm256_cmp_ps(dot, zero, _CMP_LT_OQ);
    _mm256_storeu_ps(out + i, _mm256_blendv_ps(g, _mm256_sub_ps(pi, g), neg));
  }
  for (; i < m; ++i) {
    const float a[3] = {ax[i], ay[i], az[i]};
    const float b[3] = {bx[i], by[i], bz[i]};
    out[i] = rotation_angle_f32(r, a, b);
  }
}

#pragma GCC pop_options

}  // namespace

void epipolar_residuals_f32_avx2(const Mat3& e, const RaysF32& rays1, const RaysF32& rays2, bool side,
                                 std::span<float> out) {
  const std::size_t n = rays1.size();
  ORVANE_CHECK(rays2.size() >= n && out.size() >= n, "epipolar residuals: ray or output list too short");
  const M9 m = normal_matrix_f32(e, side);
  if (side)
    epipolar_avx2_core_f32(m, rays1.x.data(), rays1.y.data(), rays1.z.data(), rays2.x.data(), rays2.y.data(),
                           rays2.z.data(), n, out.data());
  else
    epipolar_avx2_core_f32(m, rays2.x.data(), rays2.y.data(), rays2.z.data(), rays1.x.data(), rays1.y.data(),
                           rays1.z.data(), n, out.data());
}

void epipolar_residuals_f32(const Mat3& e, const RaysF32& rays1, const RaysF32& rays2, bool side,
                            std::span<float> out) {
  const std::size_t n1 = rays1.size();
  if (simd::use_avx2() && out.size() >= n1 && rays2.size() >= n1) {
    epipolar_residuals_f32_avx2(e, rays1, rays2, side, out);
    return;
  }
  const std::size_t n = std::min(n1, out.size());
  ORVANE_CHECK(rays2.size() >= n, "epipolar residuals: ray list too short");
  const M9 m = normal_matrix_f32(e, side);
  if (side)
    epipolar_portable(m, rays1.x.data(), rays1.y.data(), rays1.z.data(), rays2.x.data(), rays2.y.data(),
                      rays2.z.data(), n, out.data());
  else
    epipolar_portable(m, rays2.x.data(), rays2.y.data(), rays2.z.data(), rays1.x.data(), rays1.y.data(),
                      rays1.z.data(), n, out.data());
}

void rotation_residuals_f32_avx2(const Mat3& r, const RaysF32& rays1, const RaysF32& rays2, std::size_t first,
                                 std::span<float> out, std::size_t m) {
  ORVANE_CHECK(first <= rays1.size() && first <= rays2.size() && m <= rays1.size() - first &&
                   m <= rays2.size() - first && m <= out.size(),
               "rotation residuals: pair run past the ray lists");
  const M9 rm = round_matrix(r);
  rotation_avx2_core(rm.m, rays1.x.data() + first, rays1.y.data() + first, rays1.z.data() + first,
                     rays2.x.data() + first, rays2.y.data() + first, rays2.z.data() + first, m, out.data());
}

void rotation_residuals_f32(const Mat3& r, const RaysF32& rays1, const RaysF32& rays2,
                            std::span<const std::size_t> indices, std::span<float> out) {
  const std::size_t m = std::min(indices.size(), out.size());
  if (m >= 1 && simd::use_avx2()) {
    const std::size_t first = indices[0];
    bool run = first <= rays1.size() && first <= rays2.size() && m <= rays1.size() - first &&
               m <= rays2.size() - first;
    // Every listed index must continue the run, so an unsorted list cannot take the contiguous path.
    for (std::size_t k = 1; run && k < m; ++k) run = indices[k] == first + k;
    if (run) {
      rotation_residuals_f32_avx2(r, rays1, rays2, first, out, m);
      return;
    }
  }
  const M9 rm = round_matrix(r);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t i = indices[k];
    ORVANE_CHECK(i < rays1.size() && i < rays2.size(), "rotation residuals: pair index past the ray lists");
    const float a[3] = {rays1.x[i], rays1.y[i], rays1.z[i]};
    const float b[3] = {rays2.x[i], rays2.y[i], rays2.z[i]};
    out[k] = rotation_angle_f32(rm.m, a, b);
  }
}

}  // namespace orvane_core::geometry::focal_vote::column_scan::residuals
