#include "orvane_core/camera/remap_bilinear_row.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <span>

#include "orvane_core/camera/remap.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"

namespace orvane_core::camera::remap::detail {

namespace {

// Below this magnitude floor() converts to int32 exactly and the offsets stay in range, so the vector
// geometry matches the saturating scalar one; anything else (NaN included) takes the scalar path.
constexpr float kVectorRange = 4194304.0f;

std::uint64_t scalar_pixels(const image::ImageU8View& image, const float* coords, std::uint32_t from, std::uint32_t to,
                            std::uint8_t* row) {
  const std::uint32_t c = image.channels();
  std::uint64_t sampled = 0;
  for (std::uint32_t i = from; i < to; ++i) {
    const float x = coords[2 * i], y = coords[2 * i + 1];
    if (std::isnan(x) || std::isnan(y)) {
      std::memset(row + std::size_t{i} * c, 0, c);
      continue;
    }
    sample_bilinear_u8_all(image, std::span<std::uint8_t>(row + std::size_t{i} * c, c), x, y);
    ++sampled;
  }
  return sampled;
}

// One channel's byte of each gathered corner, as floats.
__attribute__((target("avx2"), always_inline)) inline __m256 channel(__m256i g, __m128i shift, __m256i mask) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srl_epi32(g, shift), mask));
}

inline long long load8(const std::uint8_t* base, std::int32_t offset) {
  std::uint64_t v;
  std::memcpy(&v, base + offset, 8);
  return static_cast<long long>(v);
}

// The low 32 bits of each of the eight 64-bit lanes of a and b, in lane order.
__attribute__((target("avx2"), always_inline)) inline __m256i low_dwords(__m256i a, __m256i b) {
  const __m256 s = _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_castpd_si256(_mm256_permute4x64_pd(_mm256_castps_pd(s), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Eight pixels from (x, y) pairs: each 32-bit read of a corner (a load or a gather) brings all its
// channels at once; the arithmetic is the scalar kernel's, operation for operation. False sends the
// block to the scalar kernel.
template <std::uint32_t c>
__attribute__((target("avx2"), always_inline)) inline bool block8(const std::uint8_t* base, __m256i stride, __m256i wmax,
                                                                  __m256i hmax, __m256i cv, __m256i last,
                                                                  const float* xy, std::uint8_t* out) {
  const __m256 a = _mm256_loadu_ps(xy), b = _mm256_loadu_ps(xy + 8);
  const __m256 x = _mm256_castpd_ps(
      _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
  const __m256 y = _mm256_castpd_ps(
      _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), _MM_SHUFFLE(3, 1, 2, 0)));
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
  const __m256 fx = _mm256_sub_ps(x, half), fy = _mm256_sub_ps(y, half);
  const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 range = _mm256_set1_ps(kVectorRange);
  const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(fx, absmask), range, _CMP_LT_OQ),
                                  _mm256_cmp_ps(_mm256_and_ps(fy, absmask), range, _CMP_LT_OQ));
  if (_mm256_movemask_ps(ok) != 0xff) return false;
  const __m256 flx = _mm256_floor_ps(fx), fly = _mm256_floor_ps(fy);
  const __m256 tx = _mm256_sub_ps(fx, flx), ty = _mm256_sub_ps(fy, fly);
  const __m256i x0 = _mm256_cvttps_epi32(flx), y0 = _mm256_cvttps_epi32(fly);
  const __m256i zero = _mm256_setzero_si256(), ione = _mm256_set1_epi32(1);
  const __m256i cx0 = _mm256_min_epi32(_mm256_max_epi32(x0, zero), wmax);
  const __m256i cx1 = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(x0, ione), zero), wmax);
  const __m256i r0 = _mm256_mullo_epi32(_mm256_min_epi32(_mm256_max_epi32(y0, zero), hmax), stride);
  const __m256i r1 =
      _mm256_mullo_epi32(_mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(y0, ione), zero), hmax), stride);
  const __m256i bx0 = _mm256_mullo_epi32(cx0, cv), bx1 = _mm256_mullo_epi32(cx1, cv);
  const __m256i otl = _mm256_add_epi32(r0, bx0);
  const __m256i otr = _mm256_add_epi32(r0, bx1);
  const __m256i obl = _mm256_add_epi32(r1, bx0);
  const __m256i obr = _mm256_add_epi32(r1, bx1);
  __m256i gtl, gtr, gbl, gbr;
  // Away from the right and bottom edges the right corners follow the left ones in memory: one eight-byte
  // load per row of the footprint brings both, which beats four hardware gathers on some processors.
  const __m256i minus1 = _mm256_set1_epi32(-1);
  const __m256i inside = _mm256_and_si256(
      _mm256_and_si256(_mm256_cmpgt_epi32(x0, minus1), _mm256_cmpgt_epi32(wmax, x0)),
      _mm256_andnot_si256(_mm256_cmpgt_epi32(obl, _mm256_sub_epi32(last, _mm256_set1_epi32(4))),
                          _mm256_and_si256(_mm256_cmpgt_epi32(y0, minus1), _mm256_cmpgt_epi32(hmax, y0))));
  if (_mm256_movemask_epi8(inside) == -1) {
    alignas(32) std::int32_t ot[8], ob[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(ot), otl);
    _mm256_store_si256(reinterpret_cast<__m256i*>(ob), obl);
    const __m256i t0 = _mm256_set_epi64x(load8(base, ot[3]), load8(base, ot[2]), load8(base, ot[1]), load8(base, ot[0]));
    const __m256i t1 = _mm256_set_epi64x(load8(base, ot[7]), load8(base, ot[6]), load8(base, ot[5]), load8(base, ot[4]));
    const __m256i b0 = _mm256_set_epi64x(load8(base, ob[3]), load8(base, ob[2]), load8(base, ob[1]), load8(base, ob[0]));
    const __m256i b1 = _mm256_set_epi64x(load8(base, ob[7]), load8(base, ob[6]), load8(base, ob[5]), load8(base, ob[4]));
    gtl = low_dwords(t0, t1);
    gtr = low_dwords(_mm256_srli_epi64(t0, 8 * c), _mm256_srli_epi64(t1, 8 * c));
    gbl = low_dwords(b0, b1);
    gbr = low_dwords(_mm256_srli_epi64(b0, 8 * c), _mm256_srli_epi64(b1, 8 * c));
  } else {
    // A four-byte read at the last pixel of a source with fewer than four channels would pass its end.
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(obr, last)) != 0) return false;
    const auto* ib = reinterpret_cast<const int*>(base);
    gtl = _mm256_i32gather_epi32(ib, otl, 1);
    gtr = _mm256_i32gather_epi32(ib, otr, 1);
    gbl = _mm256_i32gather_epi32(ib, obl, 1);
    gbr = _mm256_i32gather_epi32(ib, obr, 1);
  }
  const __m256 omtx = _mm256_sub_ps(one, tx), omty = _mm256_sub_ps(one, ty);
  const __m256 wtl = _mm256_mul_ps(omtx, omty), wtr = _mm256_mul_ps(tx, omty);
  const __m256 wbl = _mm256_mul_ps(omtx, ty), wbr = _mm256_mul_ps(tx, ty);
  const __m256i bytemask = _mm256_set1_epi32(0xff);
  const __m256 maxv = _mm256_set1_ps(255.0f), fzero = _mm256_setzero_ps();
  __m256i packed = zero;
  for (std::uint32_t k = 0; k < c; ++k) {
    const __m128i sh = _mm_cvtsi32_si128(static_cast<int>(8 * k));
    const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(wtl, channel(gtl, sh, bytemask)), _mm256_mul_ps(wtr, channel(gtr, sh, bytemask))),
                                                 _mm256_mul_ps(wbl, channel(gbl, sh, bytemask))),
                                   _mm256_mul_ps(wbr, channel(gbr, sh, bytemask)));
    // max before min, with the sum first: a NaN would become 0 as fmax does in the scalar path.
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(v, half), fzero), maxv);
    packed = _mm256_or_si256(packed, _mm256_sll_epi32(_mm256_cvttps_epi32(clamped), sh));
  }
  if constexpr (c == 4) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
  } else if constexpr (c == 3) {
    // Each half's four pixels squeezed to twelve bytes; the first half's four spare bytes are then
    // overwritten by the second.
    const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                                             8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i q = _mm256_shuffle_epi8(packed, squeeze);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(q));
    const __m128i hi = _mm256_extracti128_si256(q, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), hi);
    const std::uint32_t tail = static_cast<std::uint32_t>(_mm_extract_epi32(hi, 2));
    std::memcpy(out + 20, &tail, 4);
  } else if constexpr (c == 1 || c == 2) {
    // The low c bytes of each pixel gathered to the front of each half, then the halves joined.
    const __m128i pick = c == 1 ? _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)
                                : _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i q = _mm256_shuffle_epi8(packed, _mm256_setr_m128i(pick, pick));
    if constexpr (c == 1) {
      const __m256i joined = _mm256_permutevar8x32_epi32(q, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(joined));
    } else {
      const __m256i joined = _mm256_permute4x64_epi64(q, _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(joined));
    }
  } else {
    alignas(32) std::uint32_t px[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(px), packed);
    for (int i = 0; i < 8; ++i) std::memcpy(out + std::size_t{c} * i, &px[i], c);
  }
  return true;
}

template <std::uint32_t c>
__attribute__((target("avx2"))) std::uint64_t row_of(const image::ImageU8View& image, const float* coords,
                                                     std::uint32_t width, std::uint8_t* row) {
  const std::uint8_t* base = image.bytes().data();
  const __m256i stride = _mm256_set1_epi32(static_cast<int>(image.row_stride()));
  const __m256i wmax = _mm256_set1_epi32(static_cast<int>(image.width() - 1));
  const __m256i hmax = _mm256_set1_epi32(static_cast<int>(image.height() - 1));
  const __m256i cv = _mm256_set1_epi32(static_cast<int>(c));
  const __m256i last = _mm256_set1_epi32(static_cast<int>(image.bytes().size()) - 4);
  std::uint64_t sampled = 0;
  std::uint32_t i = 0;
  for (; i + 8 <= width; i += 8) {
    if (block8<c>(base, stride, wmax, hmax, cv, last, coords + 2 * std::size_t{i}, row + std::size_t{i} * c))
      sampled += 8;
    else
      sampled += scalar_pixels(image, coords, i, i + 8, row);
  }
  return sampled + scalar_pixels(image, coords, i, width, row);
}

}  // namespace

bool bilinear_row_avx2_usable(const image::ImageU8View& image) {
  const std::uint32_t c = image.channels();
  return orvane_core_base::numeric::use_avx2_fma() && c >= 1 && c <= 4 && image.width() > 0 &&
         image.height() > 0 && image.bytes().size() < (std::size_t{1} << 31) - 8 &&
         image.row_stride() < (std::size_t{1} << 31);
}

std::uint64_t bilinear_row_avx2(const image::ImageU8View& image, const float* coords, std::uint32_t width,
                                std::uint8_t* row) {
  switch (image.channels()) {
    case 1: return row_of<1>(image, coords, width, row);
    case 2: return row_of<2>(image, coords, width, row);
    case 3: return row_of<3>(image, coords, width, row);
    default: return row_of<4>(image, coords, width, row);
  }
}

}  // namespace orvane_core::camera::remap::detail
