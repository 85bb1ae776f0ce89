#include "orvane_core/camera/remap_bilinear_row.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <span>
#include <utility>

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

inline long long load8(const std::uint8_t* base, std::int32_t offset) {
  std::uint64_t v;
  std::memcpy(&v, base + offset, 8);
  return static_cast<long long>(v);
}

// The low dwords of the qwords of a and b as (a0, a1, b0, b1 | a2, a3, b2, b3): the corners of the block's
// lanes 0 1 2 3 | 4 5 6 7 when a holds the footprint rows read for lanes 0 1 | 4 5 and b those for 2 3 | 6 7.
__attribute__((target("avx2"), always_inline)) inline __m256i low_dwords(__m256i a, __m256i b) {
  return _mm256_castps_si256(
      _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}

// The corner weights of eight pixels.
struct Weights8 {
  __m256 tl, tr, bl, br;
};

// Channel k of eight pixels from their corner values, rounded, as bytes at bit 8k of each lane.
template <std::uint32_t k>
__attribute__((target("avx2"), always_inline)) inline __m256i channel_bits(const Weights8& w, __m256 tl, __m256 tr,
                                                                           __m256 bl, __m256 br) {
  const __m256 v = _mm256_add_ps(
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(w.tl, tl), _mm256_mul_ps(w.tr, tr)), _mm256_mul_ps(w.bl, bl)),
      _mm256_mul_ps(w.br, br));
  // The scalar kernel clamps v + 0.5 to [0, 255] before truncating. Here the weights are products of
  // numbers in [0, 1] summing to 1 within a few ulps and the coordinates are finite, so v lies in
  // [0, 255.001): the clamp could change nothing and truncation alone gives the same byte.
  const __m256 clamped = _mm256_add_ps(v, _mm256_set1_ps(0.5f));
  return _mm256_slli_epi32(_mm256_cvttps_epi32(clamped), static_cast<int>(8 * k));
}

// Byte k of each dword, as floats.
template <std::uint32_t k>
__attribute__((target("avx2"), always_inline)) inline __m256 byte_of(__m256i g) {
  if constexpr (k == 0) return _mm256_cvtepi32_ps(_mm256_and_si256(g, _mm256_set1_epi32(0xff)));
  else if constexpr (k == 3) return _mm256_cvtepi32_ps(_mm256_srli_epi32(g, 24));
  else {
    // One byte shuffle moves byte k of each dword down and clears the rest.
    constexpr char b = static_cast<char>(k), z = static_cast<char>(0x80);
    const __m256i pick = _mm256_setr_epi8(b, z, z, z, b + 4, z, z, z, b + 8, z, z, z, b + 12, z, z, z, b, z, z, z,
                                          b + 4, z, z, z, b + 8, z, z, z, b + 12, z, z, z);
    return _mm256_cvtepi32_ps(_mm256_shuffle_epi8(g, pick));
  }
}

// Channel k of the eight pixels, each corner one dword holding its channels, as channel_bits gives it.
template <std::uint32_t k>
__attribute__((target("avx2"), always_inline)) inline __m256i gathered_channel(const Weights8& w, __m256i tl, __m256i tr,
                                                                               __m256i bl, __m256i br) {
  return channel_bits<k>(w, byte_of<k>(tl), byte_of<k>(tr), byte_of<k>(bl), byte_of<k>(br));
}

// All channels, packed: the channel loop unrolled at compile time, so that every shift is a constant.
template <std::uint32_t... k>
__attribute__((target("avx2"), always_inline)) inline __m256i gathered_channels(const Weights8& w, __m256i tl, __m256i tr,
                                                                                __m256i bl, __m256i br,
                                                                                std::integer_sequence<std::uint32_t, k...>) {
  __m256i packed = _mm256_setzero_si256();
  ((packed = _mm256_or_si256(packed, gathered_channel<k>(w, tl, tr, bl, br))), ...);
  return packed;
}

// The first half of a block of eight pixels: from the (x, y) pairs to the weights and every corner's
// channels, each corner one dword, in the lane order 0 1 4 5 2 3 6 7 that deinterleaving the pairs leaves.
// The weights and sums are the scalar kernel's, operation for operation.
struct BlockCorners {
  Weights8 w;
  __m256i tl, tr, bl, br;
};

// The geometry of a block: weights, top-left offsets and whether every footprint lies inside the image.
struct BlockGeometry {
  __m256 fx, fy;
  __m256i x0, y0, otl;
  Weights8 w;
  bool inside;
};

__attribute__((target("avx2"), always_inline)) inline BlockGeometry geometry8(__m256i stride, __m256i wmax, __m256i hmax,
                                                                         __m256i cv, __m256i last, const float* xy) {
  const __m256 a = _mm256_loadu_ps(xy), b = _mm256_loadu_ps(xy + 8);
  const __m256 x = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 y = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
  BlockGeometry g;
  g.fx = _mm256_sub_ps(x, half), g.fy = _mm256_sub_ps(y, half);
  const __m256 flx = _mm256_floor_ps(g.fx), fly = _mm256_floor_ps(g.fy);
  const __m256 tx = _mm256_sub_ps(g.fx, flx), ty = _mm256_sub_ps(g.fy, fly);
  // NaN and values past int32 convert to INT32_MIN, which no range check below lets through.
  g.x0 = _mm256_cvttps_epi32(flx), g.y0 = _mm256_cvttps_epi32(fly);
  const __m256 omtx = _mm256_sub_ps(one, tx), omty = _mm256_sub_ps(one, ty);
  g.w = {_mm256_mul_ps(omtx, omty), _mm256_mul_ps(tx, omty), _mm256_mul_ps(omtx, ty), _mm256_mul_ps(tx, ty)};
  g.otl = _mm256_add_epi32(_mm256_mullo_epi32(g.y0, stride), _mm256_mullo_epi32(g.x0, cv));
  // Away from the right and bottom edges the right corners follow the left ones in memory: one eight-byte
  // load per row of the footprint brings both, which beats four hardware gathers. Inside means
  // 0 <= x0 < wmax and 0 <= y0 < hmax and the bottom row's load ending in the image.
  // Unsigned comparisons, as signed ones of values with the sign bit flipped: one test per bound pair.
  const __m256i sign = _mm256_set1_epi32(INT32_MIN);
  const __m256i xin = _mm256_cmpgt_epi32(_mm256_xor_si256(wmax, sign), _mm256_xor_si256(g.x0, sign));
  const __m256i yin = _mm256_cmpgt_epi32(_mm256_xor_si256(hmax, sign), _mm256_xor_si256(g.y0, sign));
  const __m256i inside = _mm256_andnot_si256(
      _mm256_cmpgt_epi32(_mm256_add_epi32(g.otl, stride), _mm256_sub_epi32(last, _mm256_set1_epi32(4))),
      _mm256_and_si256(xin, yin));
  g.inside = _mm256_movemask_epi8(inside) == -1;
  return g;
}

// The corners of a block whose footprints are all inside: two eight-byte loads a pixel.
template <std::uint32_t c>
__attribute__((target("avx2"), always_inline)) inline BlockCorners inside_corners8(const std::uint8_t* base, __m256i stride,
                                                                              const BlockGeometry& g) {
  alignas(32) std::int32_t ot[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(ot), g.otl);
  // Read back from memory: left alone, the compiler extracts the offsets lane by lane, which costs more
  // than one store and eight scalar loads.
  asm volatile("" : : "r"(ot) : "memory");
  const std::uint8_t* below = base + _mm256_cvtsi256_si32(stride);
  // Qword lanes 0 1 | 2 3 of t0 are lanes 0 1 | 4 5 of the block, those of t1 lanes 2 3 | 6 7, so that
  // low_dwords(t0, t1) is in the block's lane order.
  const __m256i t0 = _mm256_set_epi64x(load8(base, ot[5]), load8(base, ot[4]), load8(base, ot[1]), load8(base, ot[0]));
  const __m256i t1 = _mm256_set_epi64x(load8(base, ot[7]), load8(base, ot[6]), load8(base, ot[3]), load8(base, ot[2]));
  const __m256i b0 = _mm256_set_epi64x(load8(below, ot[5]), load8(below, ot[4]), load8(below, ot[1]), load8(below, ot[0]));
  const __m256i b1 = _mm256_set_epi64x(load8(below, ot[7]), load8(below, ot[6]), load8(below, ot[3]), load8(below, ot[2]));
  return {g.w, low_dwords(t0, t1), low_dwords(_mm256_srli_epi64(t0, 8 * c), _mm256_srli_epi64(t1, 8 * c)),
          low_dwords(b0, b1), low_dwords(_mm256_srli_epi64(b0, 8 * c), _mm256_srli_epi64(b1, 8 * c))};
}

// The corners of any other block by four gathers of clamped positions; false sends the block to the
// scalar kernel.
template <std::uint32_t c>
__attribute__((target("avx2"), always_inline)) inline bool gathered_corners8(const std::uint8_t* base, __m256i stride,
                                                                            __m256i wmax, __m256i hmax, __m256i cv,
                                                                            __m256i last, const BlockGeometry& g,
                                                                            BlockCorners& out) {
  const __m256i zero = _mm256_setzero_si256(), ione = _mm256_set1_epi32(1);
  const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 range = _mm256_set1_ps(kVectorRange);
  const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(g.fx, absmask), range, _CMP_LT_OQ),
                                  _mm256_cmp_ps(_mm256_and_ps(g.fy, absmask), range, _CMP_LT_OQ));
  if (_mm256_movemask_ps(ok) != 0xff) return false;
  const __m256i cx0 = _mm256_min_epi32(_mm256_max_epi32(g.x0, zero), wmax);
  const __m256i cx1 = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(g.x0, ione), zero), wmax);
  const __m256i r0 = _mm256_mullo_epi32(_mm256_min_epi32(_mm256_max_epi32(g.y0, zero), hmax), stride);
  const __m256i r1 =
      _mm256_mullo_epi32(_mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(g.y0, ione), zero), hmax), stride);
  const __m256i bx0 = _mm256_mullo_epi32(cx0, cv), bx1 = _mm256_mullo_epi32(cx1, cv);
  const __m256i otr = _mm256_add_epi32(r0, bx1);
  const __m256i obl = _mm256_add_epi32(r1, bx0);
  const __m256i obr = _mm256_add_epi32(r1, bx1);
  // A four-byte read at the last pixel of a source with fewer than four channels would pass its end.
  if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(obr, last)) != 0) return false;
  const auto* ib = reinterpret_cast<const int*>(base);
  out = {g.w, _mm256_i32gather_epi32(ib, _mm256_add_epi32(r0, bx0), 1), _mm256_i32gather_epi32(ib, otr, 1),
         _mm256_i32gather_epi32(ib, obl, 1), _mm256_i32gather_epi32(ib, obr, 1)};
  return true;
}

// The second half: the channels of the eight pixels, packed, put back in order and written.
template <std::uint32_t c>
__attribute__((target("avx2"), always_inline)) inline void write8(const BlockCorners& k, std::uint8_t* out) {
  __m256i packed = gathered_channels(k.w, k.tl, k.tr, k.bl, k.br, std::make_integer_sequence<std::uint32_t, c>{});
  packed = _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));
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
  while (i + 8 <= width) {
    BlockGeometry g = geometry8(stride, wmax, hmax, cv, last, coords + 2 * std::size_t{i});
    if (!g.inside) {
      BlockCorners k;
      if (gathered_corners8<c>(base, stride, wmax, hmax, cv, last, g, k)) {
        write8<c>(k, row + std::size_t{i} * c);
        sampled += 8;
      } else {
        sampled += scalar_pixels(image, coords, i, i + 8, row);
      }
      i += 8;
      continue;
    }
    // A run of inside blocks: the next block's corners are read before this block's channels are
    // computed, so that the loads' wait overlaps the arithmetic.
    BlockCorners k = inside_corners8<c>(base, stride, g);
    for (;;) {
      bool more = i + 16 <= width;
      BlockCorners next;
      if (more) {
        g = geometry8(stride, wmax, hmax, cv, last, coords + 2 * std::size_t{i + 8});
        more = g.inside;
        if (more) next = inside_corners8<c>(base, stride, g);
      }
      write8<c>(k, row + std::size_t{i} * c);
      sampled += 8;
      i += 8;
      if (!more) break;
      k = next;
    }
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
