#include "orvane_core/features/optical_flow/bilinear_rows.hpp"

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
constexpr float kLaneLimit = 1073741824.0f;  // 2^30: floors and corner indexes stay plain 32-bit integers

float sample_at(const GrayImage& b, std::uint32_t px, std::uint32_t py, float u, float v) {
  return sample_bilinear(b, static_cast<float>(px) + 0.5f + u, static_cast<float>(py) + 0.5f + v);
}

// Whether the eight-lane path serves a row of these extents at all.
bool lanes_serve(const GrayImage& b, std::uint32_t x, std::uint32_t cols) {
  return orvane_core_base::numeric::use_avx2_fma() && b.width > 0 && b.height > 0 && b.width < (1u << 30) &&
         x + cols < (1u << 30);
}

// The vertical half of a row's taps: sample_bilinear's, formed once for the row.
struct RowTap {
  const float* row0;
  const float* row1;
  float fy;
};

__attribute__((target("avx2"))) inline __m256i iota8() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }

// The lanes of pixels [x + c, x + c + 8) that lie in [x, x + cols).
__attribute__((target("avx2"))) inline __m256i lanes_in(std::uint32_t c, std::uint32_t cols) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(cols)),
                            _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(c)), iota8()));
}

// Grid x coordinates of pixels x + c … x + c + 7, formed as bilinear_tap forms them.
__attribute__((target("avx2"))) inline __m256 grid_x(std::uint32_t x, std::uint32_t c, __m256 u) {
  const __m256i px = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(x + c)), iota8());
  const __m256 half = _mm256_set1_ps(0.5f);
  return _mm256_sub_ps(_mm256_add_ps(_mm256_add_ps(_mm256_cvtepi32_ps(px), half), u), half);
}

// The row's vertical tap, or false when some coordinate of the row is outside the plain integer range
// (NaN included): the caller then takes the scalar path.
__attribute__((target("avx2"))) bool row_tap(const GrayImage& b, std::uint32_t x, std::uint32_t cols,
                                             std::uint32_t py, float u, float v, RowTap& tap) {
  const float gy = (static_cast<float>(py) + 0.5f + v) - 0.5f;
  if (!(gy > -kLaneLimit && gy < kLaneLimit)) return false;
  const __m256 uu = _mm256_set1_ps(u), lo = _mm256_set1_ps(-kLaneLimit), hi = _mm256_set1_ps(kLaneLimit);
  for (std::uint32_t c = 0; c < cols; c += 8) {
    const __m256 gx = grid_x(x, c, uu);
    const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(gx, lo, _CMP_GT_OQ), _mm256_cmp_ps(gx, hi, _CMP_LT_OQ));
    if (_mm256_movemask_ps(_mm256_andnot_ps(ok, _mm256_castsi256_ps(lanes_in(c, cols)))) != 0) return false;
  }
  const std::int32_t y0 = saturating_floor_i32(gy);
  const auto clamp_row = [&](std::int32_t i) -> std::size_t {
    if (i < 0) return 0;
    return static_cast<std::uint32_t>(i) >= b.height ? b.height - 1 : static_cast<std::uint32_t>(i);
  };
  tap.row0 = b.data.data() + clamp_row(y0) * b.width;
  tap.row1 = b.data.data() + clamp_row(y0 + 1) * b.width;
  tap.fy = gy - static_cast<float>(y0);
  return true;
}

// Samples of pixels x + c … x + c + 7 (the lanes in `mask`): each lane forms its horizontal tap as
// bilinear_tap does and multiplies and adds in apply's order, without fused multiply-adds, so every
// value is the scalar one.
__attribute__((target("avx2"))) inline __m256 sample8(const GrayImage& b, const RowTap& tap, std::uint32_t x,
                                                      std::uint32_t c, std::uint32_t cols, __m256 uu, __m256i mask) {
  const __m256 one = _mm256_set1_ps(1.0f), fy = _mm256_set1_ps(tap.fy), omfy = _mm256_set1_ps(1.0f - tap.fy);
  const __m256 gx = grid_x(x, c, uu);
  const __m256i x0 = _mm256_cvttps_epi32(_mm256_floor_ps(gx));
  const __m256 fx = _mm256_sub_ps(gx, _mm256_cvtepi32_ps(x0));
  __m256 v00, v10, v01, v11;
  // Mostly the lanes' corners are consecutive and inside the row: plain loads then read what the
  // gathers would.
  const int first = _mm256_cvtsi256_si32(x0);
  const std::uint32_t lanes = std::min<std::uint32_t>(8, cols - c);
  const __m256i consecutive = _mm256_cmpeq_epi32(x0, _mm256_add_epi32(_mm256_set1_epi32(first), iota8()));
  if (first >= 0 && static_cast<std::uint32_t>(first) + lanes < b.width &&
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(consecutive, mask))) == 0) {
    v00 = _mm256_maskload_ps(tap.row0 + first, mask);
    v10 = _mm256_maskload_ps(tap.row0 + first + 1, mask);
    v01 = _mm256_maskload_ps(tap.row1 + first, mask);
    v11 = _mm256_maskload_ps(tap.row1 + first + 1, mask);
  } else {
    const __m256i zero = _mm256_setzero_si256(), wmax = _mm256_set1_epi32(static_cast<int>(b.width - 1));
    const __m256i cx0 = _mm256_min_epi32(_mm256_max_epi32(x0, zero), wmax);
    const __m256i cx1 = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(x0, _mm256_set1_epi32(1)), zero), wmax);
    const __m256 none = _mm256_setzero_ps(), fmask = _mm256_castsi256_ps(mask);
    v00 = _mm256_mask_i32gather_ps(none, tap.row0, cx0, fmask, 4);
    v10 = _mm256_mask_i32gather_ps(none, tap.row0, cx1, fmask, 4);
    v01 = _mm256_mask_i32gather_ps(none, tap.row1, cx0, fmask, 4);
    v11 = _mm256_mask_i32gather_ps(none, tap.row1, cx1, fmask, 4);
  }
  const __m256 omfx = _mm256_sub_ps(one, fx);
  __m256 s = _mm256_mul_ps(_mm256_mul_ps(omfx, omfy), v00);
  s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_mul_ps(fx, omfy), v10));
  s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_mul_ps(omfx, fy), v01));
  return _mm256_add_ps(s, _mm256_mul_ps(_mm256_mul_ps(fx, fy), v11));
}

__attribute__((target("avx2"))) bool sample_row8(const GrayImage& b, std::uint32_t x, std::uint32_t cols,
                                                 std::uint32_t py, float u, float v, float* out) {
  RowTap tap;
  if (!row_tap(b, x, cols, py, u, v, tap)) return false;
  const __m256 uu = _mm256_set1_ps(u);
  for (std::uint32_t c = 0; c < cols; c += 8) {
    const __m256i mask = lanes_in(c, cols);
    _mm256_maskstore_ps(out + c, mask, sample8(b, tap, x, c, cols, uu, mask));
  }
  return true;
}

__attribute__((target("avx2"))) bool densify_row8(const GrayImage& a, const GrayImage& b, std::uint32_t x,
                                                  std::uint32_t cols, std::uint32_t py, float u, float v, float* su,
                                                  float* sv, float* sw) {
  RowTap tap;
  if (!row_tap(b, x, cols, py, u, v, tap)) return false;
  const __m256 uu = _mm256_set1_ps(u), vv = _mm256_set1_ps(v), one = _mm256_set1_ps(1.0f);
  const __m256 scale = _mm256_set1_ps(INTENSITY_SCALE), sign = _mm256_set1_ps(-0.0f);
  const std::size_t base = static_cast<std::size_t>(py) * a.width + x;
  for (std::uint32_t c = 0; c < cols; c += 8) {
    const std::size_t p = base + c;
    const __m256i mask = lanes_in(c, cols);
    const __m256 warped = sample8(b, tap, x, c, cols, uu, mask);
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

void sample_bilinear_row(const GrayImage& b, std::uint32_t x, std::uint32_t cols, std::uint32_t py, float u, float v,
                         float* out) {
  if (lanes_serve(b, x, cols) && sample_row8(b, x, cols, py, u, v, out)) return;
  for (std::uint32_t c = 0; c < cols; ++c) out[c] = sample_at(b, x + c, py, u, v);
}

void densify_patch_row(const GrayImage& a, const GrayImage& b, std::uint32_t x, std::uint32_t cols, std::uint32_t py,
                       float u, float v, float* su, float* sv, float* sw) {
  if (lanes_serve(b, x, cols) && densify_row8(a, b, x, cols, py, u, v, su, sv, sw)) return;
  for (std::uint32_t c = 0; c < cols; ++c) {
    const std::size_t p = static_cast<std::size_t>(py) * a.width + x + c;
    const float err = std::fabs(sample_at(b, x + c, py, u, v) - a.data[p]) * INTENSITY_SCALE;
    const float wgt = 1.0f / std::max(err, kWeightFloor);
    su[p] += u * wgt;
    sv[p] += v * wgt;
    sw[p] += wgt;
  }
}

}  // namespace orvane_core::features::optical_flow
