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

// One patch's weighted votes along a row, one pixel at a time.
void densify_row_scalar(const GrayImage& a, const GrayImage& b, std::uint32_t x, std::uint32_t cols, std::uint32_t py,
                        float u, float v, float* su, float* sv, float* sw) {
  for (std::uint32_t c = 0; c < cols; ++c) {
    const std::size_t p = static_cast<std::size_t>(py) * a.width + x + c;
    const float err = std::fabs(sample_at(b, x + c, py, u, v) - a.data[p]) * INTENSITY_SCALE;
    const float wgt = 1.0f / std::max(err, kWeightFloor);
    su[p] += u * wgt;
    sv[p] += v * wgt;
    sw[p] += wgt;
  }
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

// The horizontal half of eight lanes' taps on a grid `width` wide, from their grid coordinates gx (all
// inside the plain integer range), as bilinear_tap forms it.
struct HorizontalTap8 {
  __m256i cx0, cx1;
  __m256 fx;
  int first;         // the first lane's left corner
  bool consecutive;  // the active lanes' corners are first, first + 1, … and need no clamping
};

__attribute__((target("avx2"))) inline HorizontalTap8 horizontal_tap8(__m256 gx, std::uint32_t width, __m256i mask,
                                                                     std::uint32_t lanes) {
  HorizontalTap8 t;
  const __m256i x0 = _mm256_cvttps_epi32(_mm256_floor_ps(gx));
  t.fx = _mm256_sub_ps(gx, _mm256_cvtepi32_ps(x0));
  t.first = _mm256_cvtsi256_si32(x0);
  const __m256i in_order = _mm256_cmpeq_epi32(x0, _mm256_add_epi32(_mm256_set1_epi32(t.first), iota8()));
  t.consecutive = t.first >= 0 && static_cast<std::uint32_t>(t.first) + lanes < width &&
                  _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(in_order, mask))) == 0;
  const __m256i zero = _mm256_setzero_si256(), wmax = _mm256_set1_epi32(static_cast<int>(width - 1));
  t.cx0 = _mm256_min_epi32(_mm256_max_epi32(x0, zero), wmax);
  t.cx1 = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(x0, _mm256_set1_epi32(1)), zero), wmax);
  return t;
}

// The bilinear value of eight lanes from their four corner values, in apply's order without fused
// multiply-adds.
__attribute__((target("avx2"))) inline __m256 weigh8(__m256 fx, float fys, __m256 v00, __m256 v10, __m256 v01,
                                                    __m256 v11) {
  const __m256 fy = _mm256_set1_ps(fys), omfy = _mm256_set1_ps(1.0f - fys);
  const __m256 omfx = _mm256_sub_ps(_mm256_set1_ps(1.0f), fx);
  __m256 s = _mm256_mul_ps(_mm256_mul_ps(omfx, omfy), v00);
  s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_mul_ps(fx, omfy), v10));
  s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_mul_ps(omfx, fy), v01));
  return _mm256_add_ps(s, _mm256_mul_ps(_mm256_mul_ps(fx, fy), v11));
}

// The bilinear value of eight lanes from their corner rows, in apply's order without fused
// multiply-adds. Consecutive corners are read with plain loads, which read what the gathers would.
__attribute__((target("avx2"))) inline __m256 blend8(const HorizontalTap8& t, const float* row0, const float* row1,
                                                    float fys, __m256i mask) {
  __m256 v00, v10, v01, v11;
  if (t.consecutive) {
    v00 = _mm256_maskload_ps(row0 + t.first, mask);
    v10 = _mm256_maskload_ps(row0 + t.first + 1, mask);
    v01 = _mm256_maskload_ps(row1 + t.first, mask);
    v11 = _mm256_maskload_ps(row1 + t.first + 1, mask);
  } else {
    const __m256 none = _mm256_setzero_ps(), fmask = _mm256_castsi256_ps(mask);
    v00 = _mm256_mask_i32gather_ps(none, row0, t.cx0, fmask, 4);
    v10 = _mm256_mask_i32gather_ps(none, row0, t.cx1, fmask, 4);
    v01 = _mm256_mask_i32gather_ps(none, row1, t.cx0, fmask, 4);
    v11 = _mm256_mask_i32gather_ps(none, row1, t.cx1, fmask, 4);
  }
  return weigh8(t.fx, fys, v00, v10, v01, v11);
}

// Eight full lanes whose left corners run first, first + 1, first + 1, first + 2, … first + 4 inside the
// row (those of a 2× upsampling) read their corners from one load per row and two permutes, the values
// the gathers would read.
__attribute__((target("avx2"))) inline bool paired8(const HorizontalTap8& t, std::uint32_t width, const float* row0,
                                                   const float* row1, float fys, __m256& out) {
  const __m256i left = _mm256_setr_epi32(0, 1, 1, 2, 2, 3, 3, 4);
  if (t.first < 0 || static_cast<std::uint32_t>(t.first) + 8 > width) return false;
  const __m256i want = _mm256_add_epi32(_mm256_set1_epi32(t.first), left);
  if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(t.cx0, want)) != -1) return false;
  const __m256i right = _mm256_setr_epi32(1, 2, 2, 3, 3, 4, 4, 5);
  const __m256 a = _mm256_loadu_ps(row0 + t.first), b = _mm256_loadu_ps(row1 + t.first);
  out = weigh8(t.fx, fys, _mm256_permutevar8x32_ps(a, left), _mm256_permutevar8x32_ps(a, right),
               _mm256_permutevar8x32_ps(b, left), _mm256_permutevar8x32_ps(b, right));
  return true;
}

// Samples of pixels x + c … x + c + 7 (the lanes in `mask`), each sample_bilinear's value.
__attribute__((target("avx2"))) inline __m256 sample8(const GrayImage& b, const RowTap& tap, std::uint32_t x,
                                                      std::uint32_t c, std::uint32_t cols, __m256 uu, __m256i mask) {
  const HorizontalTap8 t = horizontal_tap8(grid_x(x, c, uu), b.width, mask, std::min<std::uint32_t>(8, cols - c));
  return blend8(t, tap.row0, tap.row1, tap.fy, mask);
}

// One patch's weighted votes for eight pixels: weight 1/max(1, |warped − ref|·scale), added to the sums.
__attribute__((target("avx2"))) inline void accumulate8(__m256 warped, const float* ref_at, __m256i mask, __m256 uu,
                                                        __m256 vv, float* su, float* sv, float* sw) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 scale = _mm256_set1_ps(INTENSITY_SCALE), sign = _mm256_set1_ps(-0.0f);
  const __m256 ref = _mm256_maskload_ps(ref_at, mask);
  const __m256 err = _mm256_mul_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(warped, ref)), scale);
  // max(1, err) keeps a NaN error, as the scalar max(err, 1) does.
  const __m256 wgt = _mm256_div_ps(one, _mm256_max_ps(one, err));
  _mm256_maskstore_ps(su, mask, _mm256_add_ps(_mm256_maskload_ps(su, mask), _mm256_mul_ps(uu, wgt)));
  _mm256_maskstore_ps(sv, mask, _mm256_add_ps(_mm256_maskload_ps(sv, mask), _mm256_mul_ps(vv, wgt)));
  _mm256_maskstore_ps(sw, mask, _mm256_add_ps(_mm256_maskload_ps(sw, mask), wgt));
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
  const __m256 uu = _mm256_set1_ps(u), vv = _mm256_set1_ps(v);
  const std::size_t base = static_cast<std::size_t>(py) * a.width + x;
  for (std::uint32_t c = 0; c < cols; c += 8) {
    const std::size_t p = base + c;
    const __m256i mask = lanes_in(c, cols);
    accumulate8(sample8(b, tap, x, c, cols, uu, mask), a.data.data() + p, mask, uu, vv, su + p, sv + p, sw + p);
  }
  return true;
}

// densify_row8 over rows [py0, py1) of one patch, whose displacement is the same on every row: the
// horizontal taps and the column range test are formed once, the vertical tap per row. False (nothing
// added) when the columns are outside the plain integer range or too many for the taps kept here; a
// row whose vertical position is outside it takes the scalar path alone.
constexpr std::uint32_t kPatchTapBlocks = 4;

__attribute__((target("avx2"))) bool densify_rows8(const GrayImage& a, const GrayImage& b, std::uint32_t x,
                                                   std::uint32_t cols, std::uint32_t py0, std::uint32_t py1, float u,
                                                   float v, float* su, float* sv, float* sw) {
  if (cols > 8 * kPatchTapBlocks) return false;
  const __m256 uu = _mm256_set1_ps(u), lo = _mm256_set1_ps(-kLaneLimit), hi = _mm256_set1_ps(kLaneLimit);
  HorizontalTap8 taps[kPatchTapBlocks];
  __m256i masks[kPatchTapBlocks];
  for (std::uint32_t c = 0, k = 0; c < cols; c += 8, ++k) {
    const __m256 gx = grid_x(x, c, uu);
    masks[k] = lanes_in(c, cols);
    const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(gx, lo, _CMP_GT_OQ), _mm256_cmp_ps(gx, hi, _CMP_LT_OQ));
    if (_mm256_movemask_ps(_mm256_andnot_ps(ok, _mm256_castsi256_ps(masks[k]))) != 0) return false;
    taps[k] = horizontal_tap8(gx, b.width, masks[k], std::min<std::uint32_t>(8, cols - c));
  }
  const __m256 vv = _mm256_set1_ps(v);
  for (std::uint32_t py = py0; py < py1; ++py) {
    const float gy = (static_cast<float>(py) + 0.5f + v) - 0.5f;
    if (!(gy > -kLaneLimit && gy < kLaneLimit)) {
      densify_row_scalar(a, b, x, cols, py, u, v, su, sv, sw);
      continue;
    }
    const std::int32_t y0 = saturating_floor_i32(gy);
    const auto clamp_row = [&](std::int32_t i) -> std::size_t {
      if (i < 0) return 0;
      return static_cast<std::uint32_t>(i) >= b.height ? b.height - 1 : static_cast<std::uint32_t>(i);
    };
    const float* row0 = b.data.data() + clamp_row(y0) * b.width;
    const float* row1 = b.data.data() + clamp_row(y0 + 1) * b.width;
    const float fy = gy - static_cast<float>(y0);
    const std::size_t base = static_cast<std::size_t>(py) * a.width + x;
    for (std::uint32_t c = 0, k = 0; c < cols; c += 8, ++k) {
      const std::size_t p = base + c;
      const __m256i mask = masks[k];
      accumulate8(blend8(taps[k], row0, row1, fy, mask), a.data.data() + p, mask, uu, vv, su + p, sv + p, sw + p);
    }
  }
  return true;
}

__attribute__((target("avx2"))) bool resample_flow_row8(const float* u, const float* v, std::uint32_t width,
                                                        std::uint32_t height, std::uint32_t r, std::uint32_t cols,
                                                        float position_scale, float value_scale, float* out_u,
                                                        float* out_v) {
  const float gy = (static_cast<float>(r) + 0.5f) * position_scale - 0.5f;
  if (!(gy > -kLaneLimit && gy < kLaneLimit)) return false;
  const __m256 half = _mm256_set1_ps(0.5f), scale = _mm256_set1_ps(position_scale);
  const auto lane_gx = [&](std::uint32_t c) __attribute__((target("avx2"))) {
    const __m256i idx = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(c)), iota8());
    return _mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(idx), half), scale), half);
  };
  const __m256 lo = _mm256_set1_ps(-kLaneLimit), hi = _mm256_set1_ps(kLaneLimit);
  for (std::uint32_t c = 0; c < cols; c += 8) {
    const __m256 gx = lane_gx(c);
    const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(gx, lo, _CMP_GT_OQ), _mm256_cmp_ps(gx, hi, _CMP_LT_OQ));
    if (_mm256_movemask_ps(_mm256_andnot_ps(ok, _mm256_castsi256_ps(lanes_in(c, cols)))) != 0) return false;
  }
  const std::int32_t y0 = saturating_floor_i32(gy);
  const auto clamp_row = [&](std::int32_t i) -> std::size_t {
    if (i < 0) return 0;
    return static_cast<std::uint32_t>(i) >= height ? height - 1 : static_cast<std::uint32_t>(i);
  };
  const std::size_t r0 = clamp_row(y0) * width, r1 = clamp_row(y0 + 1) * width;
  const float fy = gy - static_cast<float>(y0);
  const __m256 vscale = _mm256_set1_ps(value_scale);
  for (std::uint32_t c = 0; c < cols; c += 8) {
    const __m256i mask = lanes_in(c, cols);
    const HorizontalTap8 t = horizontal_tap8(lane_gx(c), width, mask, std::min<std::uint32_t>(8, cols - c));
    __m256 su, sv;
    if (c + 8 <= cols && paired8(t, width, u + r0, u + r1, fy, su)) {
      paired8(t, width, v + r0, v + r1, fy, sv);
      _mm256_storeu_ps(out_u + c, _mm256_mul_ps(su, vscale));
      _mm256_storeu_ps(out_v + c, _mm256_mul_ps(sv, vscale));
      continue;
    }
    _mm256_maskstore_ps(out_u + c, mask, _mm256_mul_ps(blend8(t, u + r0, u + r1, fy, mask), vscale));
    _mm256_maskstore_ps(out_v + c, mask, _mm256_mul_ps(blend8(t, v + r0, v + r1, fy, mask), vscale));
  }
  return true;
}

// The flow warp of pixels [x, x + 8) of row y: each sample_bilinear's value at its own position, with
// its own corners, or false when some position is outside the plain integer range (NaN included).
__attribute__((target("avx2"))) bool warp8(const GrayImage& b, std::uint32_t x, std::uint32_t y, const float* u,
                                           const float* v, float* out) {
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
  const __m256 lo = _mm256_set1_ps(-kLaneLimit), hi = _mm256_set1_ps(kLaneLimit);
  const __m256i px = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(x)), iota8());
  const __m256 cx = _mm256_add_ps(_mm256_cvtepi32_ps(px), half);
  const __m256 cy = _mm256_set1_ps(static_cast<float>(y) + 0.5f);
  const __m256 gx = _mm256_sub_ps(_mm256_add_ps(cx, _mm256_loadu_ps(u + x)), half);
  const __m256 gy = _mm256_sub_ps(_mm256_add_ps(cy, _mm256_loadu_ps(v + x)), half);
  const __m256 ok = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(gx, lo, _CMP_GT_OQ), _mm256_cmp_ps(gx, hi, _CMP_LT_OQ)),
                                  _mm256_and_ps(_mm256_cmp_ps(gy, lo, _CMP_GT_OQ), _mm256_cmp_ps(gy, hi, _CMP_LT_OQ)));
  if (_mm256_movemask_ps(ok) != 0xFF) return false;
  const __m256i x0 = _mm256_cvttps_epi32(_mm256_floor_ps(gx)), y0 = _mm256_cvttps_epi32(_mm256_floor_ps(gy));
  const __m256 fx = _mm256_sub_ps(gx, _mm256_cvtepi32_ps(x0)), fy = _mm256_sub_ps(gy, _mm256_cvtepi32_ps(y0));
  const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi32(1);
  const __m256i wmax = _mm256_set1_epi32(static_cast<int>(b.width - 1)), hmax = _mm256_set1_epi32(static_cast<int>(b.height - 1));
  const auto clamp = [&](__m256i i, __m256i top) __attribute__((target("avx2"))) {
    return _mm256_min_epi32(_mm256_max_epi32(i, zero), top);
  };
  const __m256i c0 = clamp(x0, wmax), c1 = clamp(_mm256_add_epi32(x0, ones), wmax);
  const __m256i width = _mm256_set1_epi32(static_cast<int>(b.width));
  const __m256i r0 = _mm256_mullo_epi32(clamp(y0, hmax), width), r1 = _mm256_mullo_epi32(clamp(_mm256_add_epi32(y0, ones), hmax), width);
  const float* data = b.data.data();
  const __m256 v00 = _mm256_i32gather_ps(data, _mm256_add_epi32(r0, c0), 4);
  const __m256 v10 = _mm256_i32gather_ps(data, _mm256_add_epi32(r0, c1), 4);
  const __m256 v01 = _mm256_i32gather_ps(data, _mm256_add_epi32(r1, c0), 4);
  const __m256 v11 = _mm256_i32gather_ps(data, _mm256_add_epi32(r1, c1), 4);
  const __m256 omfx = _mm256_sub_ps(one, fx), omfy = _mm256_sub_ps(one, fy);
  __m256 sum = _mm256_mul_ps(_mm256_mul_ps(omfx, omfy), v00);
  sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_mul_ps(fx, omfy), v10));
  sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_mul_ps(omfx, fy), v01));
  sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_mul_ps(fx, fy), v11));
  _mm256_storeu_ps(out + x, sum);
  return true;
}

}  // namespace

void warp_row(const GrayImage& b, std::uint32_t y, std::uint32_t cols, const float* u, const float* v, float* out) {
  std::uint32_t x = 0;
  // Corner indexes as 32-bit lanes: the image must stay below 2^31 values.
  if (orvane_core_base::numeric::use_avx2_fma() && b.width > 0 && b.height > 0 && cols < (1u << 30) &&
      static_cast<std::uint64_t>(b.width) * b.height < (std::uint64_t{1} << 31)) {
    for (; x + 8 <= cols; x += 8)
      if (!warp8(b, x, y, u, v, out))
        for (std::uint32_t i = x; i < x + 8; ++i) out[i] = sample_at(b, i, y, u[i], v[i]);
  }
  for (; x < cols; ++x) out[x] = sample_at(b, x, y, u[x], v[x]);
}

void sample_bilinear_row(const GrayImage& b, std::uint32_t x, std::uint32_t cols, std::uint32_t py, float u, float v,
                         float* out) {
  if (lanes_serve(b, x, cols) && sample_row8(b, x, cols, py, u, v, out)) return;
  for (std::uint32_t c = 0; c < cols; ++c) out[c] = sample_at(b, x + c, py, u, v);
}

void resample_flow_row(const float* u, const float* v, std::uint32_t width, std::uint32_t height, std::uint32_t r,
                       std::uint32_t cols, float position_scale, float value_scale, float* out_u, float* out_v) {
  if (orvane_core_base::numeric::use_avx2_fma() && width < (1u << 30) && height < (1u << 30) && cols < (1u << 30) &&
      resample_flow_row8(u, v, width, height, r, cols, position_scale, value_scale, out_u, out_v))
    return;
  const float y = (static_cast<float>(r) + 0.5f) * position_scale;
  for (std::uint32_t c = 0; c < cols; ++c) {
    const BilinearTap tap = bilinear_tap(width, height, (static_cast<float>(c) + 0.5f) * position_scale, y);
    out_u[c] = tap.apply(u) * value_scale;
    out_v[c] = tap.apply(v) * value_scale;
  }
}

void densify_patch_rows(const GrayImage& a, const GrayImage& b, std::uint32_t x, std::uint32_t cols, std::uint32_t py0,
                        std::uint32_t py1, float u, float v, float* su, float* sv, float* sw) {
  if (py0 < py1 && lanes_serve(b, x, cols) && densify_rows8(a, b, x, cols, py0, py1, u, v, su, sv, sw)) return;
  for (std::uint32_t py = py0; py < py1; ++py) densify_patch_row(a, b, x, cols, py, u, v, su, sv, sw);
}

void densify_patch_row(const GrayImage& a, const GrayImage& b, std::uint32_t x, std::uint32_t cols, std::uint32_t py,
                       float u, float v, float* su, float* sv, float* sw) {
  if (lanes_serve(b, x, cols) && densify_row8(a, b, x, cols, py, u, v, su, sv, sw)) return;
  densify_row_scalar(a, b, x, cols, py, u, v, su, sv, sw);
}

}  // namespace orvane_core::features::optical_flow
