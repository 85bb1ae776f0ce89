/*
 * Normalises a stack in two passes. The first gathers the weighted moments of the rows, in groups
 * where the vector path is available, and turns them into a mean, an inverse length and a keep
 * flag per channel; the second writes the kept rows, packed together. The passes can't be merged,
 * because a channel may fail in the last view and the output row positions depend on how many
 * channels survive. The scalar and AVX2 kernels order and fuse their operations differently, so
 * their results agree to rounding, not bit for bit.
 */
#include "orvane_core/patch/normal_refine/znorm.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"

namespace orvane_core::patch::normal_refine {

using orvane_core_base::numeric::checked_mul;
using orvane_core_base::numeric::use_avx2_fma;

std::pair<double, double> weighted_moments_scalar(std::span<const float> values,
                                                  std::span<const double> weights, std::size_t start,
                                                  std::size_t end) {
  // Testing start <= end first matters: the block count below subtracts the two as unsigned
  // values, which would wrap for a reversed range.
  ORVANE_CHECK(start <= end && end <= values.size() && end <= weights.size(),
               "weighted_moments: the range runs past the samples or the weights");
  const float* x = values.data();
  const double* w = weights.data();
  // End of the whole blocks of four, counted from start rather than from 0: start 8 and end 13
  // give 12, so one block runs and sample 12 is left for the tail.
  const std::size_t m = start + (end - start) / 4 * 4;
  double s1[4] = {0.0, 0.0, 0.0, 0.0};
  double s2[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t k = start; k < m; k += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      const double xi = x[k + j];
      const double wx = w[k + j] * xi;
      s1[j] += wx;
      s2[j] += xi * wx;
    }
  }
  double a = ((s1[0] + s1[1]) + s1[2]) + s1[3];
  double b = ((s2[0] + s2[1]) + s2[2]) + s2[3];
  // The tail is added straight into the combined totals, one sample at a time; the AVX2 kernels
  // instead sum their tail separately and add it last.
  for (std::size_t k = m; k < end; ++k) {
    const double xi = x[k];
    const double wx = w[k] * xi;
    a += wx;
    b += xi * wx;
  }
  return {a, b};
}

__attribute__((target("avx2,fma"))) std::pair<double, double> weighted_moments_avx2(
    std::span<const float> values, std::span<const double> weights, std::size_t n) {
  ORVANE_CHECK(n <= values.size() && n <= weights.size(),
               "weighted_moments: the range runs past the samples or the weights");
  const float* x = values.data();
  const double* w = weights.data();
  __m256d s1 = _mm256_setzero_pd();
  __m256d s2 = _mm256_setzero_pd();
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d xv = _mm256_cvtps_pd(_mm_loadu_ps(x + k));
    const __m256d wx = _mm256_mul_pd(_mm256_loadu_pd(w + k), xv);
    s1 = _mm256_add_pd(s1, wx);
    // Only the second moment is fused; the first keeps a separate multiply and add because wx is
    // needed here as well. moments_rows_avx2 must mirror any change to these two steps, or grouped
    // rows stop matching single ones.
    s2 = _mm256_fmadd_pd(wx, xv, s2);
  }
  alignas(32) double l1[4], l2[4];
  _mm256_store_pd(l1, s1);
  _mm256_store_pd(l2, s2);
  // At most three samples remain, so the scalar kernel runs no block and just sums them in order;
  // with n a multiple of four the range is empty and yields (0, 0).
  const auto [t1, t2] = weighted_moments_scalar(values, weights, k, n);
  // Lanes combine as (0 + 2) + (1 + 3), unlike the scalar kernel's left-to-right order.
  return {((l1[0] + l1[2]) + (l1[1] + l1[3])) + t1, ((l2[0] + l2[2]) + (l2[1] + l2[3])) + t2};
}

namespace {

// weighted_moments_avx2 of `rows` consecutive rows (stride apart) at once, each with its own lanes and the
// same operations in the same order, so every row gets the bits of its own call. Interleaving the rows
// hides the latency of the one accumulator chain per row.
template <std::size_t R>
__attribute__((target("avx2,fma"))) void moments_rows_avx2(const float* x, std::size_t stride,
                                                           const double* w, std::size_t n,
                                                           std::pair<double, double>* out) {
  __m256d s1[R], s2[R];
  for (std::size_t r = 0; r < R; ++r) s1[r] = s2[r] = _mm256_setzero_pd();
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    // The weights are loaded once per block and shared by the R rows, whose accumulators stay
    // apart.
    const __m256d wv = _mm256_loadu_pd(w + k);
    for (std::size_t r = 0; r < R; ++r) {
      const __m256d xv = _mm256_cvtps_pd(_mm_loadu_ps(x + r * stride + k));
      const __m256d wx = _mm256_mul_pd(wv, xv);
      s1[r] = _mm256_add_pd(s1[r], wx);
      s2[r] = _mm256_fmadd_pd(wx, xv, s2[r]);
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    alignas(32) double l1[4], l2[4];
    _mm256_store_pd(l1, s1[r]);
    _mm256_store_pd(l2, s2[r]);
    const auto [t1, t2] = weighted_moments_scalar(std::span<const float>(x + r * stride, n),
                                                  std::span<const double>(w, n), k, n);
    out[r] = {((l1[0] + l1[2]) + (l1[1] + l1[3])) + t1, ((l2[0] + l2[2]) + (l2[1] + l2[3])) + t2};
  }
}

// The moments of `rows` rows of n samples, stride apart, by the dispatch of weighted_moments.
void moments_rows(const float* x, std::size_t stride, std::size_t rows, std::span<const double> w,
                  std::size_t n, std::pair<double, double>* out) {
  // The kernels below take raw pointers and load without a bounds check, so the caller must keep n
  // within both the weight count and the row length, as znormalize_into_kept does with its
  // minimum.
  if (!use_avx2_fma()) {
    for (std::size_t r = 0; r < rows; ++r)
      out[r] = weighted_moments_scalar(std::span<const float>(x + r * stride, n), w, 0, n);
    return;
  }
  std::size_t r = 0;
  // Fifteen rows make three groups of four, and the last three go one by one. The grouping doesn't
  // alter a row's result.
  for (; r + 4 <= rows; r += 4) moments_rows_avx2<4>(x + r * stride, stride, w.data(), n, out + r);
  for (; r < rows; ++r) moments_rows_avx2<1>(x + r * stride, stride, w.data(), n, out + r);
}

}  // namespace

std::pair<double, double> weighted_moments(std::span<const float> values, std::span<const double> weights,
                                           std::size_t n) {
  if (use_avx2_fma()) return weighted_moments_avx2(values, weights, n);
  return weighted_moments_scalar(values, weights, 0, n);
}

void znorm_write(std::span<const float> values, std::span<const float> sqrt_weights, std::span<float> out,
                 float mean, float inv) {
  // Taking the minimum here is what lets the AVX2 kernel's length check hold for slices of unequal
  // length.
  const std::size_t n = std::min({values.size(), sqrt_weights.size(), out.size()});
  if (use_avx2_fma()) {
    znorm_write_avx2(values, sqrt_weights, out, mean, inv, n);
    return;
  }
  for (std::size_t k = 0; k < n; ++k) out[k] = ((values[k] - mean) * sqrt_weights[k]) * inv;
}

__attribute__((target("avx2,fma"))) void znorm_write_avx2(std::span<const float> values,
                                                          std::span<const float> sqrt_weights,
                                                          std::span<float> out, float mean, float inv,
                                                          std::size_t n) {
  ORVANE_CHECK(n <= values.size() && n <= sqrt_weights.size() && n <= out.size(),
               "znorm_write: the count runs past a row");
  const __m256 mv = _mm256_set1_ps(mean);
  const __m256 iv = _mm256_set1_ps(inv);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(values.data() + k), mv);
    // Multiplying inv into the weight first can round differently from the scalar form, which the
    // tail below uses. In a row of 43 samples the first 40 follow this order and the last 3 the
    // scalar one.
    const __m256 s = _mm256_mul_ps(iv, _mm256_loadu_ps(sqrt_weights.data() + k));
    _mm256_storeu_ps(out.data() + k, _mm256_mul_ps(d, s));
  }
  for (; k < n; ++k) out[k] = ((values[k] - mean) * sqrt_weights[k]) * inv;
}

std::optional<KeptChannels> znormalize_into_kept(std::span<const float> stack, std::size_t views,
                                                 std::size_t channels, std::size_t cells,
                                                 std::span<const double> weights, double total_weight,
                                                 std::span<const float> sqrt_weights,
                                                 std::vector<float>& out) {
  const std::size_t rows = checked_mul(views, channels, "znormalize_into");
  ORVANE_CHECK(stack.size() >= checked_mul(rows, cells, "znormalize_into"),
               "znormalize_into: the sample stack is shorter than views × channels × cells");
  // This shortens only the moments. The write pass covers whole rows of `cells` samples, as far as
  // sqrt_weights reaches, so a full row needs `cells` square roots; samples past them keep what
  // the resize left in `out`.
  const std::size_t n = std::min(cells, weights.size());
  KeptChannels kept;
  kept.mask.assign(channels, true);
  std::vector<float> mean(rows), inv(rows);
  std::vector<std::pair<double, double>> moments(rows);
  moments_rows(stack.data(), cells, rows, weights, n, moments.data());
  for (std::size_t v = 0; v < views; ++v) {
    for (std::size_t c = 0; c < channels; ++c) {
      const std::size_t row = v * channels + c;
      const auto [s1, s2] = moments[row];
      // Samples 1 and 3 with weights 1 and W = 2 give S1 = 4, S2 = 10 and D = 10 − 4 · 2 = 2. The
      // mean is 2 and inv 0.7071, so the row becomes −0.7071, 0.7071, whose squares sum to 1.
      const double d = s2 - s1 * (s1 / total_weight);
      // Flags are only ever cleared, so one flat view drops the channel from all views and the
      // rows stay comparable across them.
      if (d < 1e-6) kept.mask[c] = false;
      mean[row] = static_cast<float>(s1 / total_weight);
      // For a D of zero or below this is infinite or NaN, but the flag is already cleared and the
      // write pass skips the row.
      inv[row] = static_cast<float>(1.0 / std::sqrt(d));
    }
  }
  kept.count = static_cast<std::size_t>(std::count(kept.mask.begin(), kept.mask.end(), true));
  if (kept.count == 0) {
    out.clear();
    return std::nullopt;
  }
  // May reallocate and then overwrites the contents, so `stack` must not point into `out`.
  out.resize(views * kept.count * cells);
  for (std::size_t v = 0; v < views; ++v) {
    std::size_t j = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      if (!kept.mask[c]) continue;
      const std::size_t row = v * channels + c;
      // j counts kept channels within the view. With mask {true, false, true}, channel 2 of view 1
      // moves from input row 5 to output row 3.
      znorm_write(stack.subspan(row * cells, cells), sqrt_weights,
                  std::span<float>(out).subspan((v * kept.count + j) * cells, cells), mean[row], inv[row]);
      ++j;
    }
  }
  return kept;
}

std::optional<std::size_t> znormalize_into(std::span<const float> stack, std::size_t views,
                                           std::size_t channels, std::size_t cells,
                                           std::span<const double> weights, double total_weight,
                                           std::span<const float> sqrt_weights, std::vector<float>& out) {
  const auto kept =
      znormalize_into_kept(stack, views, channels, cells, weights, total_weight, sqrt_weights, out);
  if (!kept) return std::nullopt;
  return kept->count;
}

}  // namespace orvane_core::patch::normal_refine
