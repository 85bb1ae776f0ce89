/*
 * Builds a Gaussian pyramid from one grayscale image. build_chain doubles or copies the image,
 * blurs it up to the starting σ, then alternates between a chain of small blurs and a halving that
 * seeds the next octave. extend_octave later continues an octave's chain from its last level,
 * using the step_sigmas, radius factor and layer count stored in the ScaleSpace, so these must
 * stay as build_chain set them. Resampling runs in parallel over output rows, each task writing
 * only its own rows.
 */
#include "orvane_core/features/sift/scale_space.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <immintrin.h>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core/features/sift/blur.hpp"
#include "orvane_core/features/sift/buffer_pool.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::sift {

namespace {

using Clock = std::chrono::steady_clock;

// The limits are tested before the cast because converting an out-of-range float to an integer is
// undefined. 2147483647.0f rounds to 2^31, hence the test with ≥.
std::int64_t floor_index(float v) {
  const float f = std::floor(v);
  if (std::isnan(f)) return 0;
  if (f >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int64_t>(f);
}

// Square-and-multiply: n = 5 (binary 101) multiplies in base and base^4.
double powi(double base, unsigned n) {
  double result = 1.0;
  while (n > 0) {
    if (n & 1u) result *= base;
    base *= base;
    n >>= 1;
  }
  return result;
}

}  // namespace

// A shorter side of 1000 gives floor(9.97) − 3 = 6 octaves, the last one 1000 / 32 = 31 pixels
// across. From 16 up, the last octave's shorter side lies in 16 … 31.
std::uint32_t octave_count(std::uint32_t base_width, std::uint32_t base_height) {
  const std::uint32_t m = std::min(base_width, base_height);
  if (m < 8) return 1;
  const double l = std::floor(std::log2(static_cast<double>(m)));
  return static_cast<std::uint32_t>(std::max(static_cast<std::int64_t>(l) - 3, std::int64_t{1}));
}

namespace {

// Output pixels 2i and 2i + 1 of one row, for i in [i_begin, i_end) with 1 ≤ i and i + 1 ≤ W − 1: the even
// one mixes inputs i − 1 and i with fx = 0.75, the odd one inputs i and i + 1 with fx = 0.25, each
// product and sum rounded in the order of the scalar formula. Returns the first i not done.
__attribute__((target("avx2"))) std::size_t upsample_row_avx2(const float* r0, const float* r1, float* dst, float fy,
                                                           std::size_t i_begin, std::size_t i_end) {
  const __m256 q3 = _mm256_set1_ps(0.75f), q1 = _mm256_set1_ps(0.25f);
  const __m256 wy0 = _mm256_set1_ps(1.0f - fy), wy1 = _mm256_set1_ps(fy);
  std::size_t i = i_begin;
  // Eight inputs give sixteen outputs per turn. The furthest read is at i + 8, which the loop
  // bound keeps at or below W − 1.
  for (; i + 8 <= i_end; i += 8) {
    const __m256 a0 = _mm256_loadu_ps(r0 + i - 1), b0 = _mm256_loadu_ps(r0 + i), c0 = _mm256_loadu_ps(r0 + i + 1);
    const __m256 a1 = _mm256_loadu_ps(r1 + i - 1), b1 = _mm256_loadu_ps(r1 + i), c1 = _mm256_loadu_ps(r1 + i + 1);
    const __m256 e0 = _mm256_add_ps(_mm256_mul_ps(q3, b0), _mm256_mul_ps(q1, a0));
    const __m256 e1 = _mm256_add_ps(_mm256_mul_ps(q3, b1), _mm256_mul_ps(q1, a1));
    const __m256 o0 = _mm256_add_ps(_mm256_mul_ps(q1, c0), _mm256_mul_ps(q3, b0));
    const __m256 o1 = _mm256_add_ps(_mm256_mul_ps(q1, c1), _mm256_mul_ps(q3, b1));
    const __m256 e = _mm256_add_ps(_mm256_mul_ps(wy0, e0), _mm256_mul_ps(wy1, e1));
    const __m256 o = _mm256_add_ps(_mm256_mul_ps(wy0, o0), _mm256_mul_ps(wy1, o1));
    // Unpacking interleaves within each 128-bit half, so lo holds pairs 0, 1, 4, 5 and hi holds
    // pairs 2, 3, 6, 7; the two permutes restore the order.
    const __m256 lo = _mm256_unpacklo_ps(e, o), hi = _mm256_unpackhi_ps(e, o);
    _mm256_storeu_ps(dst + 2 * i, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(dst + 2 * i + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
  return i;
}

}  // namespace

GrayImage upsample_2x(const GrayImage& src) {
  const auto start = Clock::now();
  ORVANE_CHECK(src.data.size() == src.pixel_count(), "image must hold width * height samples");
  GrayImage out;
  out.width = src.width * 2;
  out.height = src.height * 2;
  out.data = buffer_pool::take(static_cast<std::size_t>(out.width) * out.height);
  const std::int64_t w = src.width, h = src.height;
  // Column positions are exact in f32 below 2^22 output pixels, which the vector kernel relies on.
  const bool wide = HAS_AVX2_FMA.get() && w >= 3 && out.width < (1u << 22);
  // A zero-sized image skips the loop, since the row pointers would index an empty buffer.
  if (!out.data.empty()) {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, out.height), [&](const tbb::blocked_range<std::uint32_t>& rows) {
      for (std::uint32_t y = rows.begin(); y < rows.end(); ++y) {
        // Output row 0 maps to sy = −0.25, so iy = −1 and both source rows clamp to row 0. Row 3
        // maps to 1.25 and mixes rows 1 and 2 with weights 0.75 and 0.25.
        const float sy = (static_cast<float>(y) + 0.5f) * 0.5f - 0.5f;
        const float fy = sy - std::floor(sy);
        const std::int64_t iy = floor_index(sy);
        const std::int64_t y0 = std::clamp<std::int64_t>(iy, 0, h - 1), y1 = std::clamp<std::int64_t>(iy + 1, 0, h - 1);
        const float* r0 = &src.data[static_cast<std::size_t>(y0 * w)];
        const float* r1 = &src.data[static_cast<std::size_t>(y1 * w)];
        float* dst = &out.data[static_cast<std::size_t>(y) * out.width];
        auto pixel = [&](std::uint32_t x) {
          const float sx = (static_cast<float>(x) + 0.5f) * 0.5f - 0.5f;
          const float fx = sx - std::floor(sx);
          const std::int64_t ix = floor_index(sx);
          const std::int64_t x0 = std::clamp<std::int64_t>(ix, 0, w - 1), x1 = std::clamp<std::int64_t>(ix + 1, 0, w - 1);
          dst[x] = (1.0f - fy) * (fx * r0[x1] + (1.0f - fx) * r0[x0]) + fy * (fx * r1[x1] + (1.0f - fx) * r1[x0]);
        };
        std::uint32_t x = 0;
        if (wide) {
          // Pixels 0 and 1 (and the last ones) read clamped inputs; the vector kernel covers the rest.
          pixel(0);
          pixel(1);
          // The scalar loop resumes at output 2 · done. With w = 10 one block covers inputs 1 … 8,
          // outputs 2 … 17, leaving 18 and 19.
          const std::size_t done = upsample_row_avx2(r0, r1, dst, fy, 1, static_cast<std::size_t>(w) - 1);
          x = static_cast<std::uint32_t>(2 * done);
        }
        for (; x < out.width; ++x) pixel(x);
      }
    });
  }
  print_op_line("upsample", out.width, out.height, 0, start);
  return out;
}

// Samples are picked without filtering, so the source must already be blurred enough; build_chain
// passes level L. A 5 × 1 source gives 2 × 1 from columns 0 and 2.
GrayImage decimate_2x(const GrayImage& src) {
  const auto start = Clock::now();
  GrayImage out;
  out.width = std::max(src.width / 2, 1u);
  out.height = std::max(src.height / 2, 1u);
  out.data = buffer_pool::take(static_cast<std::size_t>(out.width) * out.height);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, out.height), [&](const tbb::blocked_range<std::uint32_t>& rows) {
    for (std::uint32_t y = rows.begin(); y < rows.end(); ++y) {
      const float* s = &src.data[static_cast<std::size_t>(2 * y) * src.width];
      float* dst = &out.data[static_cast<std::size_t>(y) * out.width];
      for (std::uint32_t x = 0; x < out.width; ++x) dst[x] = s[2 * x];
    }
  });
  print_op_line("decimate", out.width, out.height, 0, start);
  return out;
}

ScaleSpace ScaleSpace::build_chain(const GrayImage& image, const SiftParams& params) {
  const bool timing = SIFT_TIMING.get();
  const auto start = Clock::now();
  ScaleSpace ss;
  ss.sigma = params.sigma;
  ss.blur_radius_factor = params.blur_radius_factor;
  ss.octave_layers = params.octave_layers;
  ss.double_image = params.double_image;
  const std::uint32_t s = params.octave_layers;
  const double k = std::exp2(1.0 / s);
  // Gaussian variances add, so the step from σ·k^j to σ·k^(j+1) is the root of the difference of
  // their squares. With L = 3 and σ = 1.6 the first step is 1.6 · √(1.5874 − 1) ≈ 1.226. This
  // function uses the first L steps and extend_octave the last two.
  for (std::uint32_t j = 0; j < s + 2; ++j) {
    const double a = powi(k, j + 1), b = powi(k, j);
    ss.step_sigmas.push_back(std::sqrt(a * a - b * b) * params.sigma);
  }
  // The settings and steps are already filled in at this exit; only the octaves stay empty.
  if (image.empty()) return ss;

  GrayImage base;
  double s0 = params.input_sigma;
  if (params.double_image) {
    base = upsample_2x(image);
    // Doubling the image doubles its blur measured in pixels, by default from 0.5 to 1.0.
    s0 = params.input_sigma + params.input_sigma;
  } else {
    ORVANE_CHECK(image.data.size() == image.pixel_count(), "image must hold width * height samples");
    base.width = image.width;
    base.height = image.height;
    base.data = buffer_pool::take(image.data.size());
    std::copy(image.data.begin(), image.data.end(), base.data.begin());
  }
  // Only the missing blur is added: √(1.6² − 1.0²) ≈ 1.249 with the defaults. A base already at σ
  // or above is taken as it is, since this step can only add blur.
  if (params.sigma > s0) {
    GrayImage blurred = gaussian_blur(base, std::sqrt(params.sigma * params.sigma - s0 * s0), params.blur_radius_factor);
    buffer_pool::give_back(std::move(base.data));  // the unblurred base only fed this blur
    base = std::move(blurred);
  }
  const double base_ms = elapsed_ms(start);

  const std::uint32_t count = octave_count(base.width, base.height);
  double blur_ms = 0.0, decimate_ms = 0.0;
  GrayImage next = std::move(base);
  for (std::uint32_t o = 0; o < count; ++o) {
    Octave octave;
    octave.width = next.width;
    octave.height = next.height;
    octave.levels.push_back(std::move(next));
    const auto blur_start = Clock::now();
    for (std::uint32_t j = 1; j <= s; ++j)
      octave.levels.push_back(gaussian_blur(octave.levels[j - 1], ss.step_sigmas[j - 1], params.blur_radius_factor));
    blur_ms += elapsed_ms(blur_start);
    if (o + 1 < count) {
      const auto dec_start = Clock::now();
      // Level L has blur 2σ, which is σ in pixels twice as large, so the halved image becomes the
      // next level 0 without another blur.
      next = decimate_2x(octave.levels[s]);
      decimate_ms += elapsed_ms(dec_start);
    }
    ss.octaves.push_back(std::move(octave));
  }
  if (timing)
    fmt::print(stderr, "SIFT_TIMING build base_ms={:.3f} blur_ms={:.3f} decimate_ms={:.3f}\n", base_ms, blur_ms,
               decimate_ms);
  return ss;
}

void ScaleSpace::extend_octave(std::size_t o) {
  ORVANE_CHECK(o < octaves.size(), "octave index out of range");
  Octave& octave = octaves[o];
  // Level n is made from level n − 1 with step n − 1, so the last one, L + 2, uses the final entry
  // of step_sigmas.
  while (octave.levels.size() < static_cast<std::size_t>(octave_layers) + 3) {
    const std::size_t n = octave.levels.size();
    GrayImage next = gaussian_blur(octave.levels[n - 1], step_sigmas[n - 1], blur_radius_factor);
    octave.levels.push_back(std::move(next));
  }
}

}  // namespace orvane_core::features::sift
