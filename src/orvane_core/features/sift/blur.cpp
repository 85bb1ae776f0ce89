/*
 * Blurs a grey image with a separable Gaussian, in horizontal stripes that worker threads process
 * in parallel. gaussian_blur picks fused or plain arithmetic and hands over to gaussian_blur_with,
 * which builds the weights, filters the source rows a stripe needs into a per-thread scratch
 * buffer, then filters down that buffer into the output. Pixels within the radius of an edge take
 * a clamped scalar formula, while the others go to vector kernels chosen by tap count. Kernels of
 * one path accumulate in the same order with the same rounding, so vector grouping, row pairing
 * and stripe height must not affect the result.
 */
#include "orvane_core/features/sift/blur.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core/features/sift/buffer_pool.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::sift {

// The object holds no state; the decision lives in a function-local static inside get(), so it is
// made on the first call, even if that call comes from another static initialiser.
const Avx2FmaFlag HAS_AVX2_FMA{};

bool detail::cpu_has_avx2_fma() {
  // __builtin_cpu_supports reads data that this call fills in, which matters when the first query
  // comes before the program's constructors have run.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool Avx2FmaFlag::get() const {
  // Presence of the variable is what counts, so setting it to 0 also turns the fast path off. A
  // change to the environment after the first call has no effect.
  static const bool on = std::getenv("ORVANE_SIFT_NO_AVX2") == nullptr && detail::cpu_has_avx2_fma();
  return on;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void print_op_line(const char* op, std::uint32_t width, std::uint32_t height, std::size_t taps,
                   std::chrono::steady_clock::time_point start) {
  // With the switch off the function returns before it reads the clock or formats anything, so
  // callers can call it unconditionally.
  if (!SIFT_OPS.get()) return;
  const double ms = elapsed_ms(start);
  // One factor is widened before the multiplication, because a 65536 by 65536 image has 2^32
  // pixels and would wrap to 0 in 32 bits.
  fmt::print(stderr, "SIFT_OP op={} w={} h={} px={} taps={} ms={:.4f}\n", op, width, height,
             static_cast<std::uint64_t>(width) * height, taps, ms);
}

namespace {

// The interior kernels with the tap count fixed at compile time: the weights stay in registers and four
// output vectors are in flight at once. Each output is still one FMA chain over m = 0 … 2r from 0.
template <int K>
__attribute__((target("avx2,fma"))) void row_taps(const float* src, float* dst, const float* kernel, std::size_t r,
                                                  std::size_t start, std::size_t end) {
  // The target attribute lets this function use AVX2 and FMA in a build for a plainer processor,
  // so it may run only after the processor check has passed.
  __m256 w[K];
  for (int m = 0; m < K; ++m) w[m] = _mm256_set1_ps(kernel[m]);
  std::size_t x = start;
  for (; x + 32 <= end; x += 32) {
    // The window for output x begins r samples to its left. With K = 9, r = 4 and x = 4, the loads
    // run from src[0] to src[39]; the loop condition gives end ≥ 36, and end + r ≤ width then
    // gives a width of at least 40.
    const float* s = src + (x - r);
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int m = 0; m < K; ++m) {
      a0 = _mm256_fmadd_ps(w[m], _mm256_loadu_ps(s + m), a0);
      a1 = _mm256_fmadd_ps(w[m], _mm256_loadu_ps(s + m + 8), a1);
      a2 = _mm256_fmadd_ps(w[m], _mm256_loadu_ps(s + m + 16), a2);
      a3 = _mm256_fmadd_ps(w[m], _mm256_loadu_ps(s + m + 24), a3);
    }
    _mm256_storeu_ps(dst + x, a0);
    _mm256_storeu_ps(dst + x + 8, a1);
    _mm256_storeu_ps(dst + x + 16, a2);
    _mm256_storeu_ps(dst + x + 24, a3);
  }
  for (; x + 8 <= end; x += 8) {
    const float* s = src + (x - r);
    __m256 acc = _mm256_setzero_ps();
    for (int m = 0; m < K; ++m) acc = _mm256_fmadd_ps(w[m], _mm256_loadu_ps(s + m), acc);
    _mm256_storeu_ps(dst + x, acc);
  }
  // The last 0 to 7 columns use std::fma, which rounds once per step like the vector instruction.
  // A separate multiply and add would make a pixel's bits depend on where the groups of 8 happen
  // to fall.
  for (; x < end; ++x) {
    float acc = 0.0f;
    const float* s = src + (x - r);
    for (int m = 0; m < K; ++m) acc = std::fma(kernel[m], s[m], acc);
    dst[x] = acc;
  }
}

// Filters one output row down the scratch buffer. Scratch rows f to f + K − 1 are the window of
// the stripe's output row f, because the buffer starts r source rows above the stripe.
template <int K>
__attribute__((target("avx2,fma"))) void col_taps(const float* scratch, float* dst, const float* kernel, std::size_t f,
                                                  std::size_t width) {
  __m256 w[K];
  const float* rows[K];
  for (int m = 0; m < K; ++m) {
    w[m] = _mm256_set1_ps(kernel[m]);
    rows[m] = scratch + (f + static_cast<std::size_t>(m)) * width;
  }
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int m = 0; m < K; ++m) {
      const float* s = rows[m] + x;
      a0 = _mm256_fmadd_ps(w[m], _mm256_loadu_ps(s), a0);
      a1 = _mm256_fmadd_ps(w[m], _mm256_loadu_ps(s + 8), a1);
      a2 = _mm256_fmadd_ps(w[m], _mm256_loadu_ps(s + 16), a2);
      a3 = _mm256_fmadd_ps(w[m], _mm256_loadu_ps(s + 24), a3);
    }
    _mm256_storeu_ps(dst + x, a0);
    _mm256_storeu_ps(dst + x + 8, a1);
    _mm256_storeu_ps(dst + x + 16, a2);
    _mm256_storeu_ps(dst + x + 24, a3);
  }
  for (; x + 8 <= width; x += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (int m = 0; m < K; ++m) acc = _mm256_fmadd_ps(w[m], _mm256_loadu_ps(rows[m] + x), acc);
    _mm256_storeu_ps(dst + x, acc);
  }
  for (; x < width; ++x) {
    float acc = 0.0f;
    for (int m = 0; m < K; ++m) acc = std::fma(kernel[m], rows[m][x], acc);
    dst[x] = acc;
  }
}

// Output rows f and f + 1 together: each scratch row is loaded once for both, and each output keeps its
// own FMA chain over m = 0 … 2r in ascending order.
template <int K>
__attribute__((target("avx2,fma"))) void col_taps_pair(const float* scratch, float* dst0, float* dst1,
                                                       const float* kernel, std::size_t f, std::size_t width) {
  __m256 w[K];
  // Two neighbouring windows of K rows overlap in all but one row each, so together they span K +
  // 1 rows. The caller must have scratch row f + K filled, which holds when f + 1 is still an
  // output row of the stripe.
  const float* rows[K + 1];
  for (int m = 0; m < K; ++m) w[m] = _mm256_set1_ps(kernel[m]);
  for (int m = 0; m <= K; ++m) rows[m] = scratch + (f + static_cast<std::size_t>(m)) * width;
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, b0 = a0, b1 = a0;
    {
      // Scratch row 0 lies only in the window of the first output, so the second output's chains
      // start one row later.
      const __m256 s0 = _mm256_loadu_ps(rows[0] + x), s1 = _mm256_loadu_ps(rows[0] + x + 8);
      a0 = _mm256_fmadd_ps(w[0], s0, a0);
      a1 = _mm256_fmadd_ps(w[0], s1, a1);
    }
    for (int m = 1; m < K; ++m) {
      const __m256 s0 = _mm256_loadu_ps(rows[m] + x), s1 = _mm256_loadu_ps(rows[m] + x + 8);
      a0 = _mm256_fmadd_ps(w[m], s0, a0);
      a1 = _mm256_fmadd_ps(w[m], s1, a1);
      // The same scratch row sits one place earlier in the second window and so takes the previous
      // weight: for m = 3 the first output uses w[3] and the second w[2].
      b0 = _mm256_fmadd_ps(w[m - 1], s0, b0);
      b1 = _mm256_fmadd_ps(w[m - 1], s1, b1);
    }
    {
      // The mirror case of row 0: scratch row K lies only in the second output's window, with the
      // last weight.
      const __m256 s0 = _mm256_loadu_ps(rows[K] + x), s1 = _mm256_loadu_ps(rows[K] + x + 8);
      b0 = _mm256_fmadd_ps(w[K - 1], s0, b0);
      b1 = _mm256_fmadd_ps(w[K - 1], s1, b1);
    }
    _mm256_storeu_ps(dst0 + x, a0);
    _mm256_storeu_ps(dst0 + x + 8, a1);
    _mm256_storeu_ps(dst1 + x, b0);
    _mm256_storeu_ps(dst1 + x + 8, b1);
  }
  // There is no 8-wide step here, so up to 15 columns end in this scalar loop. They must still
  // match col_taps bit for bit, since stripe height and position decide whether a row is paired.
  for (; x < width; ++x) {
    float a = 0.0f, b = 0.0f;
    for (int m = 0; m < K; ++m) {
      a = std::fma(kernel[m], rows[m][x], a);
      b = std::fma(kernel[m], rows[m + 1][x], b);
    }
    dst0[x] = a;
    dst1[x] = b;
  }
}

using PairKernel = void (*)(const float*, float*, float*, const float*, std::size_t, std::size_t);
// Entry i of each table is the kernel for 2i + 3 taps, so a lookup uses (taps − 3) / 2: 9 taps
// give entry 3, and 25 taps give entry 11, the last. The three tables must keep this same mapping.
template <int... K>
constexpr std::array<PairKernel, sizeof...(K)> pair_table(std::integer_sequence<int, K...>) {
  return {&col_taps_pair<2 * K + 3>...};
}

using RowKernel = void (*)(const float*, float*, const float*, std::size_t, std::size_t, std::size_t);
using ColKernel = void (*)(const float*, float*, const float*, std::size_t, std::size_t);

template <int... K>
constexpr std::array<RowKernel, sizeof...(K)> row_table(std::integer_sequence<int, K...>) {
  return {&row_taps<2 * K + 3>...};
}
template <int... K>
constexpr std::array<ColKernel, sizeof...(K)> col_table(std::integer_sequence<int, K...>) {
  return {&col_taps<2 * K + 3>...};
}
// Tap counts 3, 5, … 25 (radius 1 to 12) have their own kernels; wider ones take the generic loop.
constexpr auto kRowKernels = row_table(std::make_integer_sequence<int, 12>{});
constexpr auto kColKernels = col_table(std::make_integer_sequence<int, 12>{});
constexpr auto kPairKernels = pair_table(std::make_integer_sequence<int, 12>{});

}  // namespace

__attribute__((target("avx2,fma"))) void blur_row_interior_avx2(const float* src, std::size_t width, float* dst,
                                                                const float* kernel, std::size_t kernel_len,
                                                                std::size_t r, std::size_t start,
                                                                std::size_t end) {
  (void)width;
  // The lower bound is tested first because kernel_len − 3 is unsigned and would wrap for shorter
  // kernels. Even lengths are excluded since the division would round them onto a kernel with a
  // different tap count.
  if (kernel_len >= 3 && kernel_len % 2 == 1 && (kernel_len - 3) / 2 < kRowKernels.size()) {
    kRowKernels[(kernel_len - 3) / 2](src, dst, kernel, r, start, end);
    return;
  }
  // The generic loop reads the weights again for each group of 8 because their number is not known
  // at compile time. It accumulates in the same order as the fixed kernels.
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
  // The same lookup as in the row version. Only the speed depends on it, as the loop below
  // computes the same chain for any length.
  if (kernel_len >= 3 && kernel_len % 2 == 1 && (kernel_len - 3) / 2 < kColKernels.size()) {
    kColKernels[(kernel_len - 3) / 2](scratch, dst, kernel, f, width);
    return;
  }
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

// Converts a double to int32 without the undefined behaviour of casting an out-of-range value: NaN
// becomes 0 and values beyond either limit stop at that limit.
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
    // The product and the sum are rounded separately, as in the vector loop above, so the tail
    // columns agree with the groups of 4.
    for (std::size_t m = 0; m < len; ++m) acc = acc + kernel[m] * s[m];
    dst[x] = acc;
  }
}

// Column counterpart of row_interior_sse; it reads scratch rows f to f + len − 1, so those must be
// filled first.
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
  // Splits the row into a left border, an interior and a right border. Width 57 with r = 4 gives
  // the interior 4 to 52. Width 6 leaves none, so the two border loops cover 0 to 3 and 4 to 5; at
  // width 3 the left loop does the whole row.
  const std::size_t start = std::min(r, width);
  const std::size_t end = width > 2 * r ? width - r : start;
  const auto last = static_cast<std::int64_t>(width) - 1;
  auto border = [&](std::size_t x) {
    float acc = 0.0f;
    for (std::size_t m = 0; m < len; ++m) {
      // The index is computed in signed 64 bits because x + m − r is negative near the left edge;
      // clamping then repeats the first or last sample.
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
  // The floor of 1 keeps at least three taps: sigma 0.4 with factor 2.25 gives 0.9 and radius 1,
  // while sigma 1.6 gives 3.6, radius 4 and nine taps.
  const std::int32_t r = std::max(saturating_i32(std::ceil(radius_factor * sigma)), 1);
  const std::size_t len = 2 * static_cast<std::size_t>(r) + 1;
  std::vector<double> w(len);
  const double c = 1.0 / ((sigma + sigma) * sigma);
  double sum = 0.0;
  for (std::size_t m = 0; m < len; ++m) {
    const double x = static_cast<double>(m) - r;
    // Offsets are whole numbers, so −x and x give exactly the same exponent and the weights come
    // out symmetric to the last bit.
    w[m] = std::exp(((-x) * x) * c);
    sum += w[m];
  }
  std::vector<float> out(len);
  // Normalising in double and narrowing last keeps each weight to a single float rounding, though
  // the float weights may then sum to slightly more or less than 1.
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
  // An empty image keeps its dimensions and gets no data. Returning here also keeps last_row and
  // the clamps below from working with an upper bound of −1.
  if (width == 0 || height == 0) {
    print_op_line("blur", src.width, src.height, len, start_time);
    return out;
  }
  out.data = buffer_pool::take(width * height);  // every sample is written below
  // Rounds up so that a short final stripe is counted: 33 rows in stripes of 32 make two, the
  // second with one row. stripe_rows must not be 0.
  const std::size_t stripes = (height + stripe_rows - 1) / stripe_rows;
  const auto last_row = static_cast<std::int64_t>(height) - 1;
  // Stripes write disjoint rows of the output and only read the source and the weights, so no
  // locking is needed.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, stripes), [&](const tbb::blocked_range<std::size_t>& range) {
    // One scratch buffer per worker thread, grown on demand and kept, so that no stripe pays for a fresh
    // allocation; a run of stripes never yields to another task while it uses it.
    thread_local std::vector<float> scratch;
    std::size_t carried_from = 0;  // scratch row where the previous stripe's last 2r rows start, 0 for none
    for (std::size_t s = range.begin(); s < range.end(); ++s) {
      const std::size_t y0 = s * stripe_rows;
      const std::size_t n = std::min(stripe_rows, height - y0);
      // Scratch row i stands for source row y0 + i − r, which puts r context rows above and below
      // the n output rows.
      const std::size_t rows = n + 2 * r;
      if (scratch.size() < rows * width) scratch.resize(rows * width);
      // The previous stripe of this run already blurred the 2r rows this one starts with.
      std::size_t first = 0;
      if (carried_from != 0) {
        // With r = 4 and 32-row stripes, scratch rows 32 to 39 hold source rows 28 to 35, exactly
        // what the next stripe expects in rows 0 to 7. It must be memmove, since the ranges
        // overlap whenever the stripe is shorter than 2r rows.
        std::memmove(scratch.data(), scratch.data() + carried_from * width, 2 * r * width * sizeof(float));
        first = 2 * r;
      }
      // Set only after the move, which needs the previous stripe's height. It restarts at 0 for
      // each range, because the thread's scratch may hold rows of a distant stripe or of another
      // image.
      carried_from = n;
      for (std::size_t i = first; i < rows; ++i) {
        // Rows above or below the image repeat the nearest edge row.
        const std::int64_t sy =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(y0 + i) - static_cast<std::int64_t>(r), 0, last_row);
        horizontal_row(&src.data[static_cast<std::size_t>(sy) * width], width, &scratch[i * width], kernel, r, fused);
      }
      // len is at least 3 here, so the subtraction cannot wrap.
      const bool pairs = fused && (len - 3) / 2 < kPairKernels.size();
      for (std::size_t f = 0; f < n; ++f) {
        const std::size_t y = y0 + f;
        float* dst = &out.data[y * width];
        const auto interior = [&](std::size_t row) { return row >= r && row + r < height; };
        // Both rows must be interior and belong to this stripe: the row after the last one is
        // written by another stripe, and its final scratch row is not in the buffer.
        if (pairs && f + 1 < n && interior(y) && interior(y + 1)) {
          kPairKernels[(len - 3) / 2](scratch.data(), dst, dst + width, kernel.data(), f, width);
          // Together with the loop's own increment this moves on by the two rows just written.
          ++f;
          continue;
        }
        // Border rows use the plain formula in both modes, so the fused path differs only in
        // interior rows and columns.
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
