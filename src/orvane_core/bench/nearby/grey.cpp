#include "orvane_core/bench/nearby/grey.hpp"

#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>

#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::bench::nearby {

namespace {

// exp(−k²/2) for k = 0…4, normalised over the nine taps.
constexpr float kW0 = 0.39894345f, kW1 = 0.24197145f, kW2 = 0.053991128f, kW3 = 0.0044318615f,
                kW4 = 0.00013383062f;
// The taps from offset −4 to +4.
constexpr float kTaps[9] = {kW4, kW3, kW2, kW1, kW0, kW1, kW2, kW3, kW4};
constexpr std::ptrdiff_t kRadius = 4;
// Output rows per task; each task also blurs the rows its column taps reach beyond them.
constexpr std::size_t kBandRows = 64;
// Below this many pixels the image is done on the calling thread.
constexpr std::size_t kParallelPixels = 1 << 16;

// Reflection without repeating the edge sample; a single sample serves every tap.
std::ptrdiff_t reflect(std::ptrdiff_t j, std::ptrdiff_t n) {
  if (n == 1) return 0;
  while (j < 0 || j >= n) j = j < 0 ? -j : 2 * n - 2 - j;
  return j;
}

void grey_row(const camera::image::ImageU8& image, std::size_t y, float* out) {
  const std::size_t w = image.width(), c = image.channels();
  const std::uint8_t* p = image.bytes().data() + y * w * c;
  if (c >= 3) {
    for (std::size_t x = 0; x < w; ++x, p += c) {
      const std::uint32_t g = (9798u * p[0] + 19235u * p[1] + 3735u * p[2] + 16384u) >> 15;
      out[x] = static_cast<float>(g);
    }
  } else {
    for (std::size_t x = 0; x < w; ++x, p += c) out[x] = static_cast<float>(p[0]);
  }
}

// Each sum runs from offset −4 to +4 starting from 0, so every path gives the same bits.
inline float tap_sum(const float* const* rows, std::size_t x) {
  float s = 0.0f;
  for (int k = 0; k < 9; ++k) s += kTaps[k] * rows[k][x];
  return s;
}

__attribute__((target("avx2"))) void row_taps_avx2(const float* in, float* out, std::size_t begin,
                                                   std::size_t end) {
  std::size_t x = begin;
  for (; x + 8 <= end; x += 8) {
    __m256 s = _mm256_mul_ps(_mm256_set1_ps(kTaps[0]), _mm256_loadu_ps(in + x - 4));
    for (int k = 1; k < 9; ++k)
      s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(kTaps[k]), _mm256_loadu_ps(in + x - 4 + k)));
    _mm256_storeu_ps(out + x, s);
  }
  for (; x < end; ++x) {
    float s = 0.0f;
    for (int k = 0; k < 9; ++k) s += kTaps[k] * in[x - 4 + k];
    out[x] = s;
  }
}

__attribute__((target("avx2"))) void column_taps_avx2(const float* const* rows, float* out, std::size_t w) {
  std::size_t x = 0;
  for (; x + 8 <= w; x += 8) {
    __m256 s = _mm256_mul_ps(_mm256_set1_ps(kTaps[0]), _mm256_loadu_ps(rows[0] + x));
    for (int k = 1; k < 9; ++k)
      s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(kTaps[k]), _mm256_loadu_ps(rows[k] + x)));
    _mm256_storeu_ps(out + x, s);
  }
  for (; x < w; ++x) out[x] = tap_sum(rows, x);
}

// The row blur of one grey row.
void blur_row(const float* in, float* out, std::size_t w, bool simd) {
  const auto n = static_cast<std::ptrdiff_t>(w);
  const float* taps[9];
  auto border = [&](std::ptrdiff_t x) {
    float s = 0.0f;
    for (std::ptrdiff_t k = -kRadius; k <= kRadius; ++k) s += kTaps[k + kRadius] * in[reflect(x + k, n)];
    out[x] = s;
  };
  if (n <= 2 * kRadius) {
    for (std::ptrdiff_t x = 0; x < n; ++x) border(x);
    return;
  }
  for (std::ptrdiff_t x = 0; x < kRadius; ++x) border(x);
  if (simd) {
    row_taps_avx2(in, out, kRadius, w - kRadius);
  } else {
    for (int k = 0; k < 9; ++k) taps[k] = in + k - kRadius;
    for (std::size_t x = kRadius; x < w - kRadius; ++x) out[x] = tap_sum(taps, x);
  }
  for (std::ptrdiff_t x = n - kRadius; x < n; ++x) border(x);
}

void blur_band(const camera::image::ImageU8& image, float* out, std::size_t y0, std::size_t y1, bool simd) {
  const std::size_t w = image.width();
  const auto h = static_cast<std::ptrdiff_t>(image.height());
  // The source rows the band's column taps reach, reflected.
  std::ptrdiff_t lo = h, hi = -1;
  for (std::size_t y = y0; y < y1; ++y)
    for (std::ptrdiff_t k = -kRadius; k <= kRadius; ++k) {
      const std::ptrdiff_t r = reflect(static_cast<std::ptrdiff_t>(y) + k, h);
      lo = std::min(lo, r);
      hi = std::max(hi, r);
    }
  const auto rows = static_cast<std::size_t>(hi - lo + 1);
  std::vector<float> grey(w), blurred(rows * w);
  for (std::size_t r = 0; r < rows; ++r) {
    grey_row(image, static_cast<std::size_t>(lo) + r, grey.data());
    blur_row(grey.data(), blurred.data() + r * w, w, simd);
  }
  const float* taps[9];
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::ptrdiff_t k = -kRadius; k <= kRadius; ++k)
      taps[k + kRadius] = blurred.data() + (reflect(static_cast<std::ptrdiff_t>(y) + k, h) - lo) * w;
    float* o = out + y * w;
    if (simd) {
      column_taps_avx2(taps, o, w);
    } else {
      for (std::size_t x = 0; x < w; ++x) o[x] = tap_sum(taps, x);
    }
  }
}

}  // namespace

GreyImage blurred_grey(const camera::image::ImageU8& image) {
  GreyImage out;
  out.width = image.width();
  out.height = image.height();
  if (image.width() == 0 || image.height() == 0) return out;
  const std::size_t n =
      orvane_core_base::numeric::checked_mul(image.width(), image.height(), "grey image pixels");
  out.pixels.resize(n);
  const bool simd = orvane_core_base::numeric::use_avx2_fma();
  const std::size_t h = image.height();
  const std::size_t bands = (h + kBandRows - 1) / kBandRows;
  auto run = [&](std::size_t b) {
    blur_band(image, out.pixels.data(), b * kBandRows, std::min(h, (b + 1) * kBandRows), simd);
  };
  if (n < kParallelPixels || bands == 1 || orvane_core_base::numeric::in_pool_task()) {
    for (std::size_t b = 0; b < bands; ++b) run(b);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, bands, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        orvane_core_base::numeric::PoolTaskMark mark;
                        for (std::size_t b = r.begin(); b != r.end(); ++b) run(b);
                      });
  }
  return out;
}

GreyImages::GreyImages(std::size_t count) : slots_(std::make_unique<Slot[]>(count)), count_(count) {}

const GreyImage& GreyImages::get(std::span<const ProjectedImage> images, std::size_t index) const {
  ORVANE_CHECK(index < count_, "the grey image index is below the slot count");
  ORVANE_CHECK(index < images.size(), "the grey image index is below the image count");
  Slot& slot = slots_[index];
  std::call_once(slot.once, [&] {
    const auto& pyramid = images[index].pyramid;
    ORVANE_CHECK(pyramid.size() > 0, "a photograph's pyramid has at least one level");
    slot.image = blurred_grey(pyramid[0]);
  });
  return slot.image;
}

}  // namespace orvane_core::bench::nearby
