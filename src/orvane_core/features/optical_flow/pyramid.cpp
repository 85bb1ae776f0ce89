#include "orvane_core/features/optical_flow/pyramid.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <immintrin.h>

#include "orvane_core/features/optical_flow/row_bands.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {

namespace {

constexpr std::array<float, 6> kTaps{0.01756f, 0.129748f, 0.352692f, 0.352692f, 0.129748f, 0.01756f};

// The even and the odd values of in[0 .. 16).
struct Deinterleaved {
  __m256 even, odd;
};

__attribute__((target("avx2"))) inline Deinterleaved deinterleave16(const float* in) {
  const __m256 a = _mm256_loadu_ps(in), b = _mm256_loadu_ps(in + 8);
  // Within each 128-bit half: a0 a2 b0 b2 | a4 a6 b4 b6; the 64-bit quarters then go in order.
  const __m256 even = _mm256_shuffle_ps(a, b, 0x88), odd = _mm256_shuffle_ps(a, b, 0xDD);
  return {_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8)),
          _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), 0xD8))};
}

// Horizontal outputs o0, o0 + 1, … of one row, whole blocks of eight out of the first `count`, whose taps
// 2o − 2 … 2o + 3 need no clamping; each is summed from 0 in tap order as the one-output loop does.
// Returns how many it wrote. A block reads only the taps of its own outputs.
__attribute__((target("avx2"))) std::uint32_t blur_row_interior8(const float* in, std::uint32_t o0, std::uint32_t count,
                                                                float* dst) {
  std::uint32_t done = 0;
  for (; done + 8 <= count; done += 8) {
    const float* base = in + 2 * static_cast<std::size_t>(o0 + done) - 2;
    const Deinterleaved t0 = deinterleave16(base), t1 = deinterleave16(base + 2), t2 = deinterleave16(base + 4);
    const __m256 taps[6] = {t0.even, t0.odd, t1.even, t1.odd, t2.even, t2.odd};
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t k = 0; k < 6; ++k) acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(kTaps[k]), taps[k]));
    _mm256_storeu_ps(dst + o0 + done, acc);
  }
  return done;
}

std::size_t clamp_index(std::int64_t i, std::uint32_t n) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(n) - 1));
}

}  // namespace

GrayImage blur_downsample_2x(const GrayImage& image) {
  const std::uint32_t w = image.width, h = image.height;
  const std::uint32_t ow = w / 2, oh = h / 2;
  GrayImage out;
  out.width = ow;
  out.height = oh;
  if (ow == 0 || oh == 0) return out;
  // Fresh storage rather than the flow's scratch: the levels' lists then lie apart from the scratch lists
  // that a refinement reads side by side with them, which measurably speeds its row loops.
  out.data.resize(static_cast<std::size_t>(ow) * oh);

  std::vector<std::size_t> cols(static_cast<std::size_t>(ow) * 6);
  for (std::uint32_t o = 0; o < ow; ++o)
    for (std::size_t k = 0; k < 6; ++k)
      cols[o * 6 + k] = clamp_index(2 * static_cast<std::int64_t>(o) - 2 + static_cast<std::int64_t>(k), w);
  // Outputs [first, last) read no clamped column; eight of them at a time where the processor allows.
  const std::uint32_t first = std::min<std::uint32_t>(1, ow);
  const std::uint32_t last = w >= 4 ? std::max<std::uint32_t>(first, std::min<std::uint32_t>(ow, (w - 4) / 2 + 1)) : first;
  const bool lanes = orvane_core_base::numeric::use_avx2_fma();
  // The horizontal pass of input row r: ow values.
  const auto horizontal = [&](std::uint32_t r, float* dst) {
    const float* in = image.data.data() + static_cast<std::size_t>(r) * w;
    std::uint32_t skip_from = ow, skip_to = ow;
    if (lanes && last > first) {
      skip_from = first;
      skip_to = first + blur_row_interior8(in, first, last - first, dst);
    }
    for (std::uint32_t o = 0; o < ow; ++o) {
      if (o == skip_from) o = skip_to;
      if (o >= ow) break;
      const std::size_t* c = &cols[o * 6];
      float acc = 0.0f;
      for (std::size_t k = 0; k < 6; ++k) acc += kTaps[k] * in[c[k]];
      dst[o] = acc;
    }
  };
  const auto tap_row = [h](std::uint32_t o, std::size_t k) {
    return clamp_index(2 * static_cast<std::int64_t>(o) - 2 + static_cast<std::int64_t>(k), h);
  };

  // Both passes in one over bands of output rows: a band blurs the input rows its outputs read, each
  // once, into a ring of eight rows (an output reads six in a row), and sums them down the columns, each
  // column in tap order from 0. Bands of at least 16 rows keep the rows blurred twice, at band edges, few.
  constexpr std::size_t kRing = 8;
  const std::size_t band_pixels = std::max<std::size_t>(kMinPixelsPerTask, std::size_t{16} * ow);
  for_row_bands(oh, ow, [&](std::uint32_t lo, std::uint32_t hi) {
    thread_local std::vector<float> ring;
    if (ring.size() < kRing * ow) ring.resize(kRing * ow);
    std::size_t next = tap_row(lo, 0);  // the next input row to blur
    for (std::uint32_t o = lo; o < hi; ++o) {
      for (const std::size_t need = tap_row(o, 5) + 1; next < need; ++next)
        horizontal(static_cast<std::uint32_t>(next), ring.data() + (next % kRing) * ow);
      const float* rows[6];
      for (std::size_t k = 0; k < 6; ++k) rows[k] = ring.data() + (tap_row(o, k) % kRing) * ow;
      float* dst = out.data.data() + static_cast<std::size_t>(o) * ow;
      for (std::uint32_t c = 0; c < ow; ++c) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < 6; ++k) acc += kTaps[k] * rows[k][c];
        dst[c] = acc;
      }
    }
  }, band_pixels);
  return out;
}

ImagePyramid ImagePyramid::build(const GrayImage& image, std::uint32_t level_count) {
  return build_from_level(image, 0, level_count == 0 ? 0 : level_count - 1);
}

ImagePyramid ImagePyramid::build_from_level(const GrayImage& image, std::uint32_t level, std::uint32_t extra) {
  return build_from_level(GrayImage(image), level, extra);
}

ImagePyramid ImagePyramid::build_from_level(GrayImage&& image, std::uint32_t level, std::uint32_t extra) {
  ImagePyramid p;
  p.base_level = level;
  p.levels.reserve(static_cast<std::size_t>(extra) + 1);
  p.levels.push_back(std::move(image));
  for (std::uint32_t k = 0; k < extra; ++k) p.levels.push_back(blur_downsample_2x(p.levels.back()));
  return p;
}

ImagePyramid ImagePyramid::build_range(const GrayImage& image, std::uint32_t finest, std::uint32_t coarsest) {
  ORVANE_CHECK(finest <= coarsest, "pyramid range runs from coarse to fine");
  if (finest == 0) return build_from_level(image, 0, coarsest);
  // Halvings below the finest level are kept only until the next one is made.
  GrayImage base = blur_downsample_2x(image);
  for (std::uint32_t k = 1; k < finest; ++k) base = blur_downsample_2x(base);
  return build_from_level(std::move(base), finest, coarsest - finest);
}

const GrayImage& ImagePyramid::level(std::uint32_t absolute) const {
  ORVANE_CHECK(absolute >= base_level && absolute - base_level < levels.size(), "pyramid level out of range");
  return levels[absolute - base_level];
}

}  // namespace orvane_core::features::optical_flow
