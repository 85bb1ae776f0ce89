#include "vyo_explorer/image_detail/area_shrink.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "orvane_core/camera/row_rule.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace vyo_explorer::image_detail::texture {

namespace {

using ShrinkDown = void (*)(const std::uint8_t*, std::size_t, const float*, std::uint32_t, std::size_t, float*);
using ShrinkAcross = void (*)(const float*, const std::uint32_t*, const float*, std::uint32_t, std::uint32_t,
                              std::uint8_t*);

// Every form below multiplies and adds in the same order, without fused multiply-adds, so they all give
// the same bytes.

// Down the rows: column[i] = Σ_k weight[k] · row_k[i] for i in [begin, n), row k `stride` bytes after
// row k − 1.
void shrink_down_portable(const std::uint8_t* row, std::size_t stride, const float* weight, std::uint32_t count,
                          std::size_t begin, std::size_t n, float* __restrict column) {
  for (std::size_t i = begin; i < n; ++i) {
    float acc = weight[0] * float(row[i]);
    for (std::uint32_t k = 1; k < count; ++k) acc += weight[k] * float(row[k * stride + i]);
    column[i] = acc;
  }
}

// Across one row of blended values, IN a pixel, into OUT bytes a pixel (a fourth the source lacks is 255):
// output pixel o from `taps` pixels on from first[o]. Non-negative, so adding a half and truncating
// rounds to nearest.
template <int IN, int OUT>
void shrink_across_portable(const float* column, const std::uint32_t* first, const float* weight, std::uint32_t taps,
                            std::uint32_t out_width, std::uint8_t* __restrict out) {
  for (std::uint32_t o = 0; o < out_width; ++o, out += OUT) {
    const float* p = column + std::size_t{first[o]} * IN;
    const float* w = weight + std::size_t{o} * taps;
    for (int c = 0; c < std::min(IN, OUT); ++c) {
      float acc = w[0] * p[c];
      for (std::uint32_t k = 1; k < taps; ++k) acc += w[k] * p[k * IN + c];
      out[c] = std::uint8_t(std::min(acc + 0.5f, 255.0f));
    }
    if constexpr (OUT > IN) out[3] = 255;
  }
}

#if defined(__x86_64__)

void shrink_down_sse2(const std::uint8_t* row, std::size_t stride, const float* weight, std::uint32_t count,
                      std::size_t n, float* __restrict column) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  const auto tap = [&](std::uint32_t k, std::size_t at, __m128* v) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k * stride + at));
    const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
    const __m128 w = _mm_set1_ps(weight[k]);
    v[0] = _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
    v[1] = _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
    v[2] = _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
    v[3] = _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
  };
  for (; i + 16 <= n; i += 16) {
    __m128 acc[4], v[4];
    tap(0, i, acc);
    for (std::uint32_t k = 1; k < count; ++k) {
      tap(k, i, v);
      for (int j = 0; j < 4; ++j) acc[j] = _mm_add_ps(acc[j], v[j]);
    }
    for (int j = 0; j < 4; ++j) _mm_storeu_ps(column + i + 4 * j, acc[j]);
  }
  shrink_down_portable(row, stride, weight, count, i, n, column);
}

__attribute__((target("avx2"))) void shrink_down_avx2(const std::uint8_t* row, std::size_t stride,
                                                      const float* weight, std::uint32_t count, std::size_t n,
                                                      float* __restrict column) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 w = _mm256_set1_ps(weight[0]);
    __m256 acc[2] = {_mm256_mul_ps(w, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + i))))),
                     _mm256_mul_ps(w, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(
                                          reinterpret_cast<const __m128i*>(row + i + 8)))))};
    for (std::uint32_t k = 1; k < count; ++k) {
      const std::uint8_t* q = row + k * stride + i;
      w = _mm256_set1_ps(weight[k]);
      acc[0] = _mm256_add_ps(acc[0], _mm256_mul_ps(w, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(
                                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q))))));
      acc[1] = _mm256_add_ps(acc[1], _mm256_mul_ps(w, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(
                                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + 8))))));
    }
    _mm256_storeu_ps(column + i, acc[0]);
    _mm256_storeu_ps(column + i + 8, acc[1]);
  }
  shrink_down_portable(row, stride, weight, count, i, n, column);
}

// Four channels at a time, one pixel a register, four pixels packed into 16 bytes a store; the packs
// saturate, so a value past 255 (the weights' float sum a hair over 1) is 255 as in the plain form. A
// pixel is read as four floats, so a row of three-channel pixels needs one more value after it; its
// lane is overwritten by the opaque alpha.
template <int IN, int TAPS>
void shrink_across_sse2(const float* column, const std::uint32_t* first, const float* weight, std::uint32_t taps,
                        std::uint32_t out_width, std::uint8_t* __restrict out) {
  if constexpr (TAPS > 0) taps = TAPS;
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128i alpha = _mm_set1_epi32(IN == 4 ? 0 : std::int32_t(0xFF000000u));
  const auto pixel = [&](std::uint32_t o) {
    const float* p = column + std::size_t{first[o]} * IN;
    const float* w = weight + std::size_t{o} * taps;
    __m128 acc = _mm_mul_ps(_mm_set1_ps(w[0]), _mm_loadu_ps(p));
    for (std::uint32_t k = 1; k < taps; ++k) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(p + k * IN)));
    return _mm_cvttps_epi32(_mm_add_ps(acc, half));
  };
  std::uint32_t o = 0;
  for (; o + 4 <= out_width; o += 4) {
    const __m128i a = pixel(o), b = pixel(o + 1), c = pixel(o + 2), d = pixel(o + 3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{o} * 4),
                     _mm_or_si128(_mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)), alpha));
  }
  for (; o < out_width; ++o) {
    const __m128i a = pixel(o);
    const int bytes = _mm_cvtsi128_si32(_mm_or_si128(_mm_packus_epi16(_mm_packs_epi32(a, a), a), alpha));
    std::memcpy(out + std::size_t{o} * 4, &bytes, 4);
  }
}

// The same with AVX's encoding: the weight broadcast straight from memory, the loads folded into the
// multiplies. (Lambdas do not take the function's target, so the pixel is a function of its own.)
template <int IN>
__attribute__((target("avx2"), always_inline)) inline __m128i shrink_pixel_avx2(const float* p, const float* w,
                                                                              std::uint32_t taps) {
  __m128 acc = _mm_mul_ps(_mm_broadcast_ss(w), _mm_loadu_ps(p));
  for (std::uint32_t k = 1; k < taps; ++k) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_broadcast_ss(w + k), _mm_loadu_ps(p + k * IN)));
  return _mm_cvttps_epi32(_mm_add_ps(acc, _mm_set1_ps(0.5f)));
}

template <int IN, int TAPS>
__attribute__((target("avx2"))) void shrink_across_avx2(const float* column, const std::uint32_t* first,
                                                        const float* weight, std::uint32_t taps,
                                                        std::uint32_t out_width, std::uint8_t* __restrict out) {
  if constexpr (TAPS > 0) taps = TAPS;
  const __m128i alpha = _mm_set1_epi32(IN == 4 ? 0 : std::int32_t(0xFF000000u));
  std::uint32_t o = 0;
  for (; o + 4 <= out_width; o += 4) {
    __m128i q[4];
    for (std::uint32_t j = 0; j < 4; ++j) {
      q[j] = shrink_pixel_avx2<IN>(column + std::size_t{first[o + j]} * IN, weight + std::size_t{o + j} * taps, taps);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{o} * 4),
                     _mm_or_si128(_mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3])), alpha));
  }
  for (; o < out_width; ++o) {
    const __m128i a = shrink_pixel_avx2<IN>(column + std::size_t{first[o]} * IN, weight + std::size_t{o} * taps, taps);
    const int bytes = _mm_cvtsi128_si32(_mm_or_si128(_mm_packus_epi16(_mm_packs_epi32(a, a), a), alpha));
    std::memcpy(out + std::size_t{o} * 4, &bytes, 4);
  }
}

template <int IN, bool AVX2>
ShrinkAcross shrink_across_x86_for(std::uint32_t taps) {
  switch (taps) {
    case 1: return AVX2 ? &shrink_across_avx2<IN, 1> : &shrink_across_sse2<IN, 1>;
    case 2: return AVX2 ? &shrink_across_avx2<IN, 2> : &shrink_across_sse2<IN, 2>;
    case 3: return AVX2 ? &shrink_across_avx2<IN, 3> : &shrink_across_sse2<IN, 3>;
    case 4: return AVX2 ? &shrink_across_avx2<IN, 4> : &shrink_across_sse2<IN, 4>;
    default: return AVX2 ? &shrink_across_avx2<IN, 0> : &shrink_across_sse2<IN, 0>;
  }
}

#endif

void shrink_down_plain(const std::uint8_t* row, std::size_t stride, const float* weight, std::uint32_t count,
                       std::size_t n, float* column) {
  shrink_down_portable(row, stride, weight, count, 0, n, column);
}

ShrinkDown shrink_down_for(AreaShrink::Kernels kernels) {
#if defined(__x86_64__)
  if (kernels == AreaShrink::Kernels::Fastest && orvane_core_base::numeric::simd::cpu_has_avx2()) {
    return &shrink_down_avx2;
  }
  if (kernels != AreaShrink::Kernels::Portable) return &shrink_down_sse2;
#endif
  (void)kernels;
  return &shrink_down_plain;
}

ShrinkAcross shrink_across_for(AreaShrink::Kernels kernels, int in_channels, int out_channels, std::uint32_t taps) {
#if defined(__x86_64__)
  if (kernels != AreaShrink::Kernels::Portable && out_channels == 4) {
    if (kernels == AreaShrink::Kernels::Fastest && orvane_core_base::numeric::simd::cpu_has_avx2()) {
      return in_channels == 4 ? shrink_across_x86_for<4, true>(taps) : shrink_across_x86_for<3, true>(taps);
    }
    return in_channels == 4 ? shrink_across_x86_for<4, false>(taps) : shrink_across_x86_for<3, false>(taps);
  }
#endif
  (void)kernels;
  (void)taps;
  if (in_channels == 4) return out_channels == 4 ? &shrink_across_portable<4, 4> : &shrink_across_portable<4, 3>;
  return out_channels == 4 ? &shrink_across_portable<3, 4> : &shrink_across_portable<3, 3>;
}

}  // namespace

AreaShrink::Axis AreaShrink::axis(std::uint32_t from, std::uint32_t to) {
  Axis a{from, to, 0, std::vector<std::uint32_t>(to), {}};
  if (from == 0 || to == 0) return a;
  // In units of 1/to of a source pixel output pixel o spans [o·from, (o+1)·from) and source pixel x
  // spans [x·to, (x+1)·to): the overlaps are whole numbers.
  const auto span = [&](std::uint32_t o) {
    const std::uint64_t s = std::uint64_t{o} * from, e = s + from;
    return std::pair{std::uint32_t(s / to), std::uint32_t((e + to - 1) / to)};
  };
  for (std::uint32_t o = 0; o < to; ++o) {
    const auto [lo, hi] = span(o);
    a.taps = std::max(a.taps, hi - lo);
  }
  a.weight.assign(std::size_t{to} * a.taps, 0.0f);
  for (std::uint32_t o = 0; o < to; ++o) {
    const auto [lo, hi] = span(o);
    // Every output pixel reads `taps` source pixels; the last ones start early so as to stay inside.
    const std::uint32_t f = std::min(lo, from - a.taps);
    a.first[o] = f;
    const std::uint64_t s = std::uint64_t{o} * from, e = s + from;
    for (std::uint32_t x = lo; x < hi; ++x) {
      const std::uint64_t overlap = std::min(std::uint64_t{x + 1} * to, e) - std::max(std::uint64_t{x} * to, s);
      a.weight[std::size_t{o} * a.taps + (x - f)] = float(double(overlap) / double(from));
    }
  }
  return a;
}

AreaShrink::AreaShrink(std::uint32_t width, std::uint32_t height, std::uint32_t out_width, std::uint32_t out_height,
                       Kernels kernels)
    : x_(axis(width, out_width)), y_(axis(height, out_height)), kernels_(kernels) {}

void AreaShrink::rows(const std::uint8_t* src, int in_channels, std::uint32_t first, std::uint32_t last,
                      std::uint8_t* out, int out_channels) const {
  last = std::min(last, y_.to);
  if (first >= last || x_.to == 0 || x_.from == 0) return;
  const std::size_t n = std::size_t{x_.from} * in_channels, out_stride = std::size_t{x_.to} * out_channels;
  const ShrinkDown down = shrink_down_for(kernels_);
  const ShrinkAcross across = shrink_across_for(kernels_, in_channels, out_channels, x_.taps);
  orvane_core::camera::row_rule::for_each_row(x_.to, last - first, [&](std::uint32_t row) {
    // One row of blended values per thread, kept for the next picture; the value past the row is read
    // as a fourth channel and thrown away, and only ever holds a blended value or 0.
    thread_local std::vector<float> column;
    if (column.size() < n + 1) column.resize(n + 1, 0.0f);
    const std::uint32_t oy = first + row;
    const float* w = y_.weight.data() + std::size_t{oy} * y_.taps;
    // The rows that count: past the ones an edge pixel's early start adds, up to its span's end.
    std::uint32_t k0 = 0, k1 = y_.taps;
    while (k0 < k1 && w[k0] == 0.0f) ++k0;
    while (k1 > k0 && w[k1 - 1] == 0.0f) --k1;
    down(src + std::size_t{y_.first[oy] + k0} * n, n, w + k0, k1 - k0, n, column.data());
    across(column.data(), x_.first.data(), x_.weight.data(), x_.taps, x_.to, out + std::size_t{row} * out_stride);
  });
}

}  // namespace vyo_explorer::image_detail::texture
