#include "orvane_core/features/optical_flow/densify_row.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "orvane_core/features/optical_flow/interp.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"

namespace orvane_core::features::optical_flow {

namespace {

constexpr float INTENSITY_SCALE = 255.0f;
constexpr float kWeightFloor = 1.0f;

void add_pixel(const GrayImage& a, const GrayImage& b, std::uint32_t px, std::uint32_t py, float u, float v, float* su,
               float* sv, float* sw) {
  const std::size_t p = static_cast<std::size_t>(py) * a.width + px;
  const float warped = sample_bilinear(b, static_cast<float>(px) + 0.5f + u, static_cast<float>(py) + 0.5f + v);
  const float err = std::fabs(warped - a.data[p]) * INTENSITY_SCALE;
  const float wgt = 1.0f / std::max(err, kWeightFloor);
  su[p] += u * wgt;
  sv[p] += v * wgt;
  sw[p] += wgt;
}

// The lanes of pixels [x + c, x + c + 8) that lie in [x, x + cols).
__attribute__((target("avx2"))) inline __m256i lanes_in(std::uint32_t c, std::uint32_t cols) {
  const __m256i idx = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(c)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(cols)), idx);
}

// Grid x coordinates of pixels x + c … x + c + 7, formed as bilinear_tap forms them.
__attribute__((target("avx2"))) inline __m256 grid_x(std::uint32_t x, std::uint32_t c, __m256 u) {
  const __m256i px = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(x + c)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256 half = _mm256_set1_ps(0.5f);
  return _mm256_sub_ps(_mm256_add_ps(_mm256_add_ps(_mm256_cvtepi32_ps(px), half), u), half);
}

// Pixels [x, x + cols), eight at a time, the last block masked. The row's vertical tap is that of the
// scalar sample; each lane forms its horizontal tap as bilinear_tap does, multiplies and adds in its
// order, and uses no fused multiply-add, so every value is the scalar one. False, with nothing written,
// when some coordinate is outside the plain integer range (NaN included): the caller takes the scalar
// path.
__attribute__((target("avx2"))) bool row8(const GrayImage& a, const GrayImage& b, std::uint32_t x,
                                          std::uint32_t cols, std::uint32_t py, float u, float v, float* su,
                                          float* sv, float* sw) {
  const float gy = (static_cast<float>(py) + 0.5f + v) - 0.5f;
  if (!(gy > -1073741824.0f && gy < 1073741824.0f)) return false;
  const __m256 uu = _mm256_set1_ps(u), one = _mm256_set1_ps(1.0f);
  const __m256 lim_lo = _mm256_set1_ps(-1073741824.0f), lim_hi = _mm256_set1_ps(1073741824.0f);
  for (std::uint32_t c = 0; c < cols; c += 8) {
    const __m256 gx = grid_x(x, c, uu);
    const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(gx, lim_lo, _CMP_GT_OQ), _mm256_cmp_ps(gx, lim_hi, _CMP_LT_OQ));
    const __m256 bad = _mm256_andnot_ps(ok, _mm256_castsi256_ps(lanes_in(c, cols)));
    if (_mm256_movemask_ps(bad) != 0) return false;
  }
  const std::int32_t y0 = saturating_floor_i32(gy);
  const std::int32_t y1 = y0 + 1;
  const float fy = gy - static_cast<float>(y0);
  const auto clamp_row = [&](std::int32_t i) -> std::size_t {
    if (i < 0) return 0;
    return static_cast<std::uint32_t>(i) >= b.height ? b.height - 1 : static_cast<std::uint32_t>(i);
  };
  const float* row0 = b.data.data() + clamp_row(y0) * b.width;
  const float* row1 = b.data.data() + clamp_row(y1) * b.width;
  const __m256 vfy = _mm256_set1_ps(fy), omfy = _mm256_set1_ps(1.0f - fy);
  const __m256 vv = _mm256_set1_ps(v), scale = _mm256_set1_ps(INTENSITY_SCALE);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256i zero = _mm256_setzero_si256(), wmax = _mm256_set1_epi32(static_cast<int>(b.width - 1));
  const std::size_t base = static_cast<std::size_t>(py) * a.width + x;
  const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (std::uint32_t c = 0; c < cols; c += 8) {
    const std::size_t p = base + c;
    const __m256i mask = lanes_in(c, cols);
    const __m256 fmask = _mm256_castsi256_ps(mask);
    const __m256 gx = grid_x(x, c, uu);
    const __m256i x0 = _mm256_cvttps_epi32(_mm256_floor_ps(gx));
    const __m256 fx = _mm256_sub_ps(gx, _mm256_cvtepi32_ps(x0));
    __m256 v00, v10, v01, v11;
    // Mostly the lanes' corners are consecutive and inside the row: plain loads then read what the
    // gathers would.
    const int x_first = _mm256_cvtsi256_si32(x0);
    const std::uint32_t lanes = std::min<std::uint32_t>(8, cols - c);
    const __m256i consecutive = _mm256_cmpeq_epi32(x0, _mm256_add_epi32(_mm256_set1_epi32(x_first), iota));
    if (x_first >= 0 && static_cast<std::uint32_t>(x_first) + lanes < b.width &&
        (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(consecutive, mask))) == 0)) {
      v00 = _mm256_maskload_ps(row0 + x_first, mask);
      v10 = _mm256_maskload_ps(row0 + x_first + 1, mask);
      v01 = _mm256_maskload_ps(row1 + x_first, mask);
      v11 = _mm256_maskload_ps(row1 + x_first + 1, mask);
    } else {
      const __m256i cx0 = _mm256_min_epi32(_mm256_max_epi32(x0, zero), wmax);
      const __m256i cx1 = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(x0, _mm256_set1_epi32(1)), zero), wmax);
      const __m256 none = _mm256_setzero_ps();
      v00 = _mm256_mask_i32gather_ps(none, row0, cx0, fmask, 4);
      v10 = _mm256_mask_i32gather_ps(none, row0, cx1, fmask, 4);
      v01 = _mm256_mask_i32gather_ps(none, row1, cx0, fmask, 4);
      v11 = _mm256_mask_i32gather_ps(none, row1, cx1, fmask, 4);
    }
    const __m256 omfx = _mm256_sub_ps(one, fx);
    __m256 warped = _mm256_mul_ps(_mm256_mul_ps(omfx, omfy), v00);
    warped = _mm256_add_ps(warped, _mm256_mul_ps(_mm256_mul_ps(fx, omfy), v10));
    warped = _mm256_add_ps(warped, _mm256_mul_ps(_mm256_mul_ps(omfx, vfy), v01));
    warped = _mm256_add_ps(warped, _mm256_mul_ps(_mm256_mul_ps(fx, vfy), v11));
    const __m256 ref = _mm256_maskload_ps(a.data.data() + p, mask);
    const __m256 err = _mm256_mul_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(warped, ref)), scale);
    // max(1, err) keeps a NaN error, as the scalar max(err, 1) does.
    const __m256 wgt = _mm256_div_ps(one, _mm256_max_ps(one, err));
    _mm256_maskstore_ps(su + p, mask, _mm256_add_ps(_mm256_maskload_ps(su + p, mask), _mm256_mul_ps(uu, wgt)));
    _mm256_maskstore_ps(sv + p, mask, _mm256_add_ps(_mm256_maskload_ps(sv + p, mask), _mm256_mul_ps(vv, wgt)));
    _mm256_maskstore_ps(sw + p, mask, _mm256_add_ps(_mm256_maskload_ps(sw + p, mask), wgt));
  }
  return true;
}

}  // namespace

void densify_patch_row(const GrayImage& a, const GrayImage& b, std::uint32_t x, std::uint32_t cols, std::uint32_t py,
                       float u, float v, float* su, float* sv, float* sw) {
  // Lane coordinates and indexes are 32-bit.
  if (orvane_core_base::numeric::use_avx2_fma() && b.width > 0 && b.height > 0 && b.width < (1u << 30) &&
      x + cols < (1u << 30) && row8(a, b, x, cols, py, u, v, su, sv, sw))
    return;
  for (std::uint32_t c = 0; c < cols; ++c) add_pixel(a, b, x + c, py, u, v, su, sv, sw);
}

}  // namespace orvane_core::features::optical_flow
