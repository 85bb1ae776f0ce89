#include "orvane_core/features/sift/blur.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::sift {

const Avx2FmaFlag HAS_AVX2_FMA{};

bool detail::cpu_has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool Avx2FmaFlag::get() const {
  static const bool on = std::getenv("ORVANE_SIFT_NO_AVX2") == nullptr && detail::cpu_has_avx2_fma();
  return on;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void print_op_line(const char* op, std::uint32_t width, std::uint32_t height, std::size_t taps,
                   std::chrono::steady_clock::time_point start) {
  if (!SIFT_OPS.get()) return;
  const double ms = elapsed_ms(start);
  fmt::print(stderr, "SIFT_OP op={} w={} h={} px={} taps={} ms={:.4f}\n", op, width, height,
             static_cast<std::uint64_t>(width) * height, taps, ms);
}

__attribute__((target("avx2,fma"))) void blur_row_interior_avx2(const float* src, std::size_t width, float* dst,
                                                                const float* kernel, std::size_t kernel_len,
                                                                std::size_t r, std::size_t start,
                                                                std::size_t end) {
  (void)width;
  std::size_t x = start;
  for (; x + 8 <= end; x += 8) {
    __m256 acc = _mm256_setzero_ps();
    const float* s = src + (x - r);
    for (std::size_t m = 0; m < kernel_len; ++m)
      acc = _mm256_fmadd_ps(_mm256_set1_ps(kernel[m]), _mm256_loadu_ps(s + m), acc);
    _mm256_storeu_ps(dst + x, acc);
  }
  for (; x < end; ++x) {
    float acc = 0.0f;
    const float* s = src + (x - r);
    for (std::size_t m = 0; m < kernel_len; ++m) acc = std::fma(kernel[m], s[m], acc);
    dst[x] = acc;
  }
}

__attribute__((target("avx2,fma"))) void blur_col_interior_avx2(const float* scratch, float* dst,
                                                                const float* kernel, std::size_t kernel_len,
                                                                std::size_t r, std::size_t f, std::size_t width) {
  (void)r;
  std::size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t m = 0; m < kernel_len; ++m)
      acc = _mm256_fmadd_ps(_mm256_set1_ps(kernel[m]), _mm256_loadu_ps(scratch + (f + m) * width + x), acc);
    _mm256_storeu_ps(dst + x, acc);
  }
  for (; x < width; ++x) {
    float acc = 0.0f;
    for (std::size_t m = 0; m < kernel_len; ++m) acc = std::fma(kernel[m], scratch[(f + m) * width + x], acc);
    dst[x] = acc;
  }
}

namespace {

std::int32_t saturating_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Interior columns without clamping: 4-wide multiply, then add, rounded like the border formula.
void row_interior_sse(const float* src, float* dst, const float* kernel, std::size_t len, std::size_t r,
                      std::size_t start, std::size_t end) {
  std::size_t x = start;
  for (; x + 4 <= end; x += 4) {
    __m128 acc = _mm_setzero_ps();
    const float* s = src + (x - r);
    for (std::size_t m = 0; m < len; ++m) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(kernel[m]), _mm_loadu_ps(s + m)));
    _mm_storeu_ps(dst + x, acc);
  }
  for (; x < end; ++x) {
    float acc = 0.0f;
    const float* s = src + (x - r);
    for (std::size_t m = 0; m < len; ++m) acc = acc + kernel[m] * s[m];
    dst[x] = acc;
  }
}

void col_interior_sse(const float* scratch, float* dst, const float* kernel, std::size_t len, std::size_t f,
                      std::size_t width) {
  std::size_t x = 0;
  for (; x + 4 <= width; x += 4) {
    __m128 acc = _mm_setzero_ps();
    for (std::size_t m = 0; m < len; ++m)
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(kernel[m]), _mm_loadu_ps(scratch + (f + m) * width + x)));
    _mm_storeu_ps(dst + x, acc);
  }
  for (; x < width; ++x) {
    float acc = 0.0f;
    for (std::size_t m = 0; m < len; ++m) acc = acc + kernel[m] * scratch[(f + m) * width + x];
    dst[x] = acc;
  }
}

void horizontal_row(const float* src, std::size_t width, float* dst, const std::vector<float>& kernel,
                    std::size_t r, bool fused) {
  const std::size_t len = kernel.size();
  const std::size_t start = std::min(r, width);
  const std::size_t end = width > 2 * r ? width - r : start;
  const auto last = static_cast<std::int64_t>(width) - 1;
  auto border = [&](std::size_t x) {
    float acc = 0.0f;
    for (std::size_t m = 0; m < len; ++m) {
      const std::int64_t i = std::clamp<std::int64_t>(static_cast<std::int64_t>(x + m) - static_cast<std::int64_t>(r), 0, last);
      acc = acc + kernel[m] * src[i];
    }
    dst[x] = acc;
  };
  for (std::size_t x = 0; x < start; ++x) border(x);
  if (fused) {
    blur_row_interior_avx2(src, width, dst, kernel.data(), len, r, start, end);
  } else {
    row_interior_sse(src, dst, kernel.data(), len, r, start, end);
  }
  for (std::size_t x = std::max(end, start); x < width; ++x) border(x);
}

}  // namespace

std::vector<float> detail::gaussian_kernel(double sigma, double radius_factor) {
  const std::int32_t r = std::max(saturating_i32(std::ceil(radius_factor * sigma)), 1);
  const std::size_t len = 2 * static_cast<std::size_t>(r) + 1;
  std::vector<double> w(len);
  const double c = 1.0 / ((sigma + sigma) * sigma);
  double sum = 0.0;
  for (std::size_t m = 0; m < len; ++m) {
    const double x = static_cast<double>(m) - r;
    w[m] = std::exp(((-x) * x) * c);
    sum += w[m];
  }
  std::vector<float> out(len);
  for (std::size_t m = 0; m < len; ++m) out[m] = static_cast<float>(w[m] / sum);
  return out;
}

GrayImage detail::gaussian_blur_with(const GrayImage& src, double sigma, double radius_factor, bool fused,
                                     std::size_t stripe_rows) {
  const auto start_time = std::chrono::steady_clock::now();
  ORVANE_CHECK(src.data.size() == src.pixel_count(), "image must hold width * height samples");
  const std::vector<float> kernel = gaussian_kernel(sigma, radius_factor);
  const std::size_t len = kernel.size();
  const std::size_t r = len / 2;
  const std::size_t width = src.width, height = src.height;
  GrayImage out;
  out.width = src.width;
  out.height = src.height;
  if (width == 0 || height == 0) {
    print_op_line("blur", src.width, src.height, len, start_time);
    return out;
  }
  out.data.resize(width * height);
  const std::size_t stripes = (height + stripe_rows - 1) / stripe_rows;
  const auto last_row = static_cast<std::int64_t>(height) - 1;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, stripes), [&](const tbb::blocked_range<std::size_t>& range) {
    std::vector<float> scratch;  // one per run of stripes, grown on demand
    for (std::size_t s = range.begin(); s < range.end(); ++s) {
      const std::size_t y0 = s * stripe_rows;
      const std::size_t n = std::min(stripe_rows, height - y0);
      const std::size_t rows = n + 2 * r;
      if (scratch.size() < rows * width) scratch.resize(rows * width);
      for (std::size_t i = 0; i < rows; ++i) {
        const std::int64_t sy =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(y0 + i) - static_cast<std::int64_t>(r), 0, last_row);
        horizontal_row(&src.data[static_cast<std::size_t>(sy) * width], width, &scratch[i * width], kernel, r, fused);
      }
      for (std::size_t f = 0; f < n; ++f) {
        const std::size_t y = y0 + f;
        float* dst = &out.data[y * width];
        if (y < r || y + r >= height) {
          for (std::size_t x = 0; x < width; ++x) {
            float acc = 0.0f;
            for (std::size_t m = 0; m < len; ++m) acc = acc + kernel[m] * scratch[(f + m) * width + x];
            dst[x] = acc;
          }
        } else if (fused) {
          blur_col_interior_avx2(scratch.data(), dst, kernel.data(), len, r, f, width);
        } else {
          col_interior_sse(scratch.data(), dst, kernel.data(), len, f, width);
        }
      }
    }
  });
  print_op_line("blur", src.width, src.height, len, start_time);
  return out;
}

GrayImage gaussian_blur(const GrayImage& src, double sigma, double radius_factor) {
  return detail::gaussian_blur_with(src, sigma, radius_factor, HAS_AVX2_FMA.get(), 32);
}

}  // namespace orvane_core::features::sift
