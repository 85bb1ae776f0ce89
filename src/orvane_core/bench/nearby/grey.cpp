#include "orvane_core/bench/nearby/grey.hpp"

#include <immintrin.h>
#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>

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
// The most rows one task blurs as one band.
constexpr std::size_t kLongestBand = 256;
// Below this many pixels the image is done on the calling thread.
constexpr std::size_t kParallelPixels = 1 << 16;

// Reflection without repeating the edge sample; a single sample serves every tap.
std::ptrdiff_t reflect(std::ptrdiff_t j, std::ptrdiff_t n) {
  if (n == 1) return 0;
  while (j < 0 || j >= n) j = j < 0 ? -j : 2 * n - 2 - j;
  return j;
}

void grey_row_scalar(const std::uint8_t* p, std::size_t c, std::size_t begin, std::size_t end, float* out) {
  if (c >= 3) {
    for (std::size_t x = begin; x < end; ++x) {
      const std::uint8_t* q = p + x * c;
      const std::uint32_t g = (9798u * q[0] + 19235u * q[1] + 3735u * q[2] + 16384u) >> 15;
      out[x] = static_cast<float>(g);
    }
  } else {
    for (std::size_t x = begin; x < end; ++x) out[x] = static_cast<float>(p[x * c]);
  }
}

// Eight pixels of three or four channels at a time: the bytes of four pixels are spread into 16-bit
// (R, G) and (B, 0) pairs, whose multiply-adds with the weights give the integer sums exactly.
__attribute__((target("avx2"))) void grey_row_avx2(const std::uint8_t* p, std::size_t c, std::size_t w,
                                                   float* out) {
  const auto b = static_cast<char>(c);
  constexpr char z = -1;  // pshufb: a zero byte
  const __m128i rg = _mm_setr_epi8(0, z, 1, z, static_cast<char>(b + 0), z, static_cast<char>(b + 1), z,
                                   static_cast<char>(2 * b), z, static_cast<char>(2 * b + 1), z,
                                   static_cast<char>(3 * b), z, static_cast<char>(3 * b + 1), z);
  const __m128i bz =
      _mm_setr_epi8(2, z, z, z, static_cast<char>(b + 2), z, z, z, static_cast<char>(2 * b + 2), z, z, z,
                    static_cast<char>(3 * b + 2), z, z, z);
  const __m256i rg_shuffle = _mm256_setr_m128i(rg, rg), bz_shuffle = _mm256_setr_m128i(bz, bz);
  const __m256i rg_weights = _mm256_set1_epi32((19235 << 16) | 9798);
  const __m256i b_weight = _mm256_set1_epi32(3735);
  const __m256i half = _mm256_set1_epi32(16384);
  // The two 16-byte loads of a group reach 4c + 16 bytes past its first pixel.
  const std::size_t row_bytes = w * c;
  std::size_t x = 0;
  for (; x + 8 <= w && x * c + 4 * c + 16 <= row_bytes; x += 8) {
    const std::uint8_t* q = p + x * c;
    const __m256i bytes = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 4 * c)));
    const __m256i sum_rg = _mm256_madd_epi16(_mm256_shuffle_epi8(bytes, rg_shuffle), rg_weights);
    const __m256i sum_b = _mm256_madd_epi16(_mm256_shuffle_epi8(bytes, bz_shuffle), b_weight);
    const __m256i g = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(sum_rg, sum_b), half), 15);
    _mm256_storeu_ps(out + x, _mm256_cvtepi32_ps(g));
  }
  grey_row_scalar(p, c, x, w, out);
}

void grey_row(const camera::image::ImageU8& image, std::size_t y, float* out, bool simd) {
  const std::size_t w = image.width(), c = image.channels();
  const std::uint8_t* p = image.bytes().data() + y * w * c;
  if (simd && c >= 3)
    grey_row_avx2(p, c, w, out);
  else
    grey_row_scalar(p, c, 0, w, out);
}

// Each sum runs from offset −4 to +4 starting from 0, so every path gives the same bits.
inline float tap_sum(const float* const* rows, std::size_t x) {
  float s = 0.0f;
  for (int k = 0; k < 9; ++k) s += kTaps[k] * rows[k][x];
  return s;
}

// Each output's sum runs through its nine taps in order, a chain of dependent adds; four outputs of eight
// lanes are summed side by side so that the chains overlap.
__attribute__((target("avx2"))) void row_taps_avx2(const float* in, float* out, std::size_t begin,
                                                   std::size_t end) {
  __m256 w[9];
  for (int k = 0; k < 9; ++k) w[k] = _mm256_set1_ps(kTaps[k]);
  std::size_t x = begin;
  for (; x + 32 <= end; x += 32) {
    const float* p = in + x - 4;
    __m256 s0 = _mm256_mul_ps(w[0], _mm256_loadu_ps(p));
    __m256 s1 = _mm256_mul_ps(w[0], _mm256_loadu_ps(p + 8));
    __m256 s2 = _mm256_mul_ps(w[0], _mm256_loadu_ps(p + 16));
    __m256 s3 = _mm256_mul_ps(w[0], _mm256_loadu_ps(p + 24));
#pragma GCC unroll 8
    for (int k = 1; k < 9; ++k) {
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(w[k], _mm256_loadu_ps(p + k)));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(w[k], _mm256_loadu_ps(p + k + 8)));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(w[k], _mm256_loadu_ps(p + k + 16)));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(w[k], _mm256_loadu_ps(p + k + 24)));
    }
    _mm256_storeu_ps(out + x, s0);
    _mm256_storeu_ps(out + x + 8, s1);
    _mm256_storeu_ps(out + x + 16, s2);
    _mm256_storeu_ps(out + x + 24, s3);
  }
  for (; x + 8 <= end; x += 8) {
    __m256 s = _mm256_mul_ps(w[0], _mm256_loadu_ps(in + x - 4));
#pragma GCC unroll 8
    for (int k = 1; k < 9; ++k) s = _mm256_add_ps(s, _mm256_mul_ps(w[k], _mm256_loadu_ps(in + x - 4 + k)));
    _mm256_storeu_ps(out + x, s);
  }
  for (; x < end; ++x) {
    float s = 0.0f;
    for (int k = 0; k < 9; ++k) s += kTaps[k] * in[x - 4 + k];
    out[x] = s;
  }
}

// The output is written with streaming stores: it is not read again soon, and a 12-Mpx image would
// otherwise be read into the cache only to be overwritten.
__attribute__((target("avx2"))) void column_taps_avx2(const float* const* rows, float* out, std::size_t w) {
  __m256 wt[9];
  for (int k = 0; k < 9; ++k) wt[k] = _mm256_set1_ps(kTaps[k]);
  const float* r[9];
  for (int k = 0; k < 9; ++k) r[k] = rows[k];
  std::size_t x = 0;
  for (; x < w && (reinterpret_cast<std::uintptr_t>(out + x) & 31) != 0; ++x) out[x] = tap_sum(rows, x);
  for (; x + 32 <= w; x += 32) {
    __m256 s0 = _mm256_mul_ps(wt[0], _mm256_loadu_ps(r[0] + x));
    __m256 s1 = _mm256_mul_ps(wt[0], _mm256_loadu_ps(r[0] + x + 8));
    __m256 s2 = _mm256_mul_ps(wt[0], _mm256_loadu_ps(r[0] + x + 16));
    __m256 s3 = _mm256_mul_ps(wt[0], _mm256_loadu_ps(r[0] + x + 24));
#pragma GCC unroll 8
    for (int k = 1; k < 9; ++k) {
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(wt[k], _mm256_loadu_ps(r[k] + x)));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(wt[k], _mm256_loadu_ps(r[k] + x + 8)));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(wt[k], _mm256_loadu_ps(r[k] + x + 16)));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(wt[k], _mm256_loadu_ps(r[k] + x + 24)));
    }
    _mm256_stream_ps(out + x, s0);
    _mm256_stream_ps(out + x + 8, s1);
    _mm256_stream_ps(out + x + 16, s2);
    _mm256_stream_ps(out + x + 24, s3);
  }
  for (; x + 8 <= w; x += 8) {
    __m256 s = _mm256_mul_ps(wt[0], _mm256_loadu_ps(r[0] + x));
#pragma GCC unroll 8
    for (int k = 1; k < 9; ++k) s = _mm256_add_ps(s, _mm256_mul_ps(wt[k], _mm256_loadu_ps(r[k] + x)));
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

// Output rows y0 to y1 from a ring of the nine row-blurred source rows their column taps read, so that
// the rows stay in cache; a reflected row is blurred again rather than looked up.
void blur_band(const camera::image::ImageU8& image, float* out, std::size_t y0, std::size_t y1, bool simd) {
  const std::size_t w = image.width();
  const auto h = static_cast<std::ptrdiff_t>(image.height());
  constexpr std::size_t kRing = 2 * kRadius + 1;
  std::vector<float> grey(w), ring(kRing * w);
  const auto first = static_cast<std::ptrdiff_t>(y0) - kRadius;
  auto slot = [&](std::ptrdiff_t v) { return ring.data() + static_cast<std::size_t>(v - first) % kRing * w; };
  const float* taps[kRing];
  for (std::ptrdiff_t v = first; v < static_cast<std::ptrdiff_t>(y1) + kRadius; ++v) {
    grey_row(image, static_cast<std::size_t>(reflect(v, h)), grey.data(), simd);
    blur_row(grey.data(), slot(v), w, simd);
    const std::ptrdiff_t y = v - kRadius;  // the output row whose last tap this is
    if (y < static_cast<std::ptrdiff_t>(y0)) continue;
    for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(kRing); ++k) taps[k] = slot(y - kRadius + k);
    float* o = out + static_cast<std::size_t>(y) * w;
    if (simd) {
      column_taps_avx2(taps, o, w);
    } else {
      for (std::size_t x = 0; x < w; ++x) o[x] = tap_sum(taps, x);
    }
  }
  // The streaming stores are visible before the band is reported done.
  if (simd) _mm_sfence();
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
    // Each task takes a run of whole rows in bands of up to 256 rows, so the halo rows are blurred less
    // often than once per 64 rows; the pool splits the runs further only when a thread falls idle, which
    // balances a loaded machine without many small bands. (Longer bands slow the scalar kernels.)
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, h, kBandRows),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        orvane_core_base::numeric::PoolTaskMark mark;
                        for (std::size_t y = r.begin(); y < r.end(); y += kLongestBand)
                          blur_band(image, out.pixels.data(), y, std::min(r.end(), y + kLongestBand), simd);
                      });
  }
  return out;
}

namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;

// Freed large image buffers kept for the next image of the same size, as the C heap keeps smaller
// blocks: without them every image of a series takes fresh pages, which the kernel clears first (as
// much memory traffic as the blur's own output) one fault at a time.
class SpareBuffers {
 public:
  void* take(std::size_t rounded) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count_; ++i) {
      if (spares_[i].bytes != rounded) continue;
      void* p = spares_[i].data;
      spares_[i] = spares_[--count_];
      return p;
    }
    return nullptr;
  }
  // False when the buffer is not kept (the caller frees it).
  bool keep(void* p, std::size_t rounded) {
    const std::lock_guard lock(mutex_);
    if (count_ == kMax || rounded > kMaxBytes) return false;
    spares_[count_++] = {p, rounded};
    return true;
  }

 private:
  static constexpr std::size_t kMax = 2, kMaxBytes = std::size_t{256} << 20;
  struct Spare {
    void* data;
    std::size_t bytes;
  };
  std::mutex mutex_;
  Spare spares_[kMax]{};
  std::size_t count_ = 0;
};

SpareBuffers& spare_buffers() {
  static auto* spares = new SpareBuffers();  // never destroyed: images may outlive static destruction
  return *spares;
}

std::size_t rounded_to_huge(std::size_t bytes) { return (bytes + kHuge - 1) / kHuge * kHuge; }

}  // namespace

void* allocate_image_bytes(std::size_t bytes) {
  if (bytes >= 2 * kHuge) {
    const std::size_t rounded = rounded_to_huge(bytes);
    if (void* p = spare_buffers().take(rounded)) return p;
    if (void* p = std::aligned_alloc(kHuge, rounded)) {
#ifdef MADV_HUGEPAGE
      madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without huge pages nothing changes
#endif
      return p;
    }
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}

void free_image_bytes(void* p, std::size_t bytes) noexcept {
  if (p != nullptr && bytes >= 2 * kHuge && spare_buffers().keep(p, rounded_to_huge(bytes))) return;
  std::free(p);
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
