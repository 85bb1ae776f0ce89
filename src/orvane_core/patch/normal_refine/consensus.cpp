/*
 * Measures how well several views of a patch agree and builds unit-length templates from them. The
 * samples lie in one flat stack where the row of view v and channel b starts at (v · channels + b)
 * · cells. The robust path starts from the prior or equal weights, forms the weighted mean, turns
 * each view's distance from it into a new weight and repeats; the score is then computed from the
 * final weights. Working buffers live in a ConsensusScratch that is resized and overwritten by
 * each call, so two threads must not share one. Kernels come in AVX2 and scalar forms, chosen once
 * per call.
 */
#include "orvane_core/patch/normal_refine/consensus.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "orvane_core/patch/normal_refine/prof.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::patch::normal_refine {

using orvane_core_base::numeric::checked_mul;
using orvane_core_base::numeric::median_in_place;
using orvane_core_base::numeric::use_avx2_fma;

namespace {

// Three views of two channels with 16 cells need 96 floats; a longer stack is accepted and its
// rest ignored. The products go through checked_mul because a wrapped product would let a short
// stack pass.
void check_stack(std::span<const float> stack, std::size_t views, std::size_t channels, std::size_t cells) {
  const std::size_t rows = checked_mul(views, channels, "consensus");
  ORVANE_CHECK(stack.size() >= checked_mul(rows, cells, "consensus"),
               "consensus: the normalised stack is shorter than views × channels × cells");
}

// y += a·x over n values, by the fused kernel when allowed, else multiply then add.
void axpy(float* y, const float* x, std::size_t n, float a, bool avx2) {
  // The fused kernel rounds once per value and the plain loop twice, so the two paths can differ
  // in the last bit.
  if (avx2) {
    axpy_f32_avx2(std::span<float>(y, n), std::span<const float>(x, n), n, a);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) y[i] = y[i] + a * x[i];
}

// y = 0 + a·x over n values: what axpy leaves in a zeroed y, with the same operations, without clearing it.
__attribute__((target("avx2,fma"))) void start_f32_avx2(float* y, const float* x, std::size_t n, float a) {
  const __m256 av = _mm256_set1_ps(a), zero = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), zero));
  // The tail is fused as well, so a value's rounding does not depend on whether its index falls in
  // a full group of eight. With n = 19, 16 values go through the vector loop and three through
  // this one.
  for (; i < n; ++i) y[i] = std::fma(a, x[i], 0.0f);
}

// Old contents of y are never read, so the caller may pass a buffer that was only resized.
void start(float* y, const float* x, std::size_t n, float a, bool avx2) {
  if (avx2) {
    start_f32_avx2(y, x, n, a);
    return;
  }
  // The added 0.0f turns a product of -0 into +0, as adding to cleared memory would; the bare
  // product would differ in its sign bit.
  for (std::size_t i = 0; i < n; ++i) y[i] = 0.0f + a * x[i];
}

float sum_sq_diff(const float* a, const float* b, std::size_t n, bool avx2) {
  const std::span<const float> sa(a, n), sb(b, n);
  return avx2 ? sum_sq_diff_avx2(sa, sb, n) : sum_sq_diff_scalar(sa, sb, 0, n);
}

// Σ x² in f64 of G consecutive rows of n values, each row's sum in order: the rows' chains side by side.
template <std::size_t G>
void square_sums(const float* rows, std::size_t n, double* out) {
  double ss[G] = {};
  for (std::size_t k = 0; k < n; ++k) {
#pragma GCC unroll 4
    // The G sums do not depend on each other, so their additions can overlap in the processor,
    // while each row is still added from first sample to last and gets the same bits as if summed
    // alone.
    for (std::size_t j = 0; j < G; ++j) {
      const double x = static_cast<double>(rows[j * n + k]);
      ss[j] += x * x;
    }
  }
#pragma GCC unroll 4
  for (std::size_t j = 0; j < G; ++j) out[j] = ss[j];
}

// square_sums of g ≤ 4 rows with the rows as lanes: four samples of each row at a time, turned so that
// every lane still adds its row's squares one sample after another.
__attribute__((target("avx2"))) void square_sums_avx2(const float* rows, std::size_t g, std::size_t n,
                                                      double* out) {
  const float* r[4];
  // With g below 4 the spare lanes read the last row again, which keeps the loads inside the
  // buffer: g = 2 gives rows 0, 1, 1, 1. Only the first g sums are written out. g must be at least
  // 1, since g - 1 would wrap.
  for (std::size_t j = 0; j < 4; ++j) r[j] = rows + std::min(j, g - 1) * n;
  __m256d ss = _mm256_setzero_pd();
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    __m128 a = _mm_loadu_ps(r[0] + k), b = _mm_loadu_ps(r[1] + k), c = _mm_loadu_ps(r[2] + k),
           d = _mm_loadu_ps(r[3] + k);
    // Afterwards a holds sample k of all four rows, b sample k + 1, and so on. Adding x0 to x3 in
    // turn therefore keeps the sample order within each lane.
    _MM_TRANSPOSE4_PS(a, b, c, d);
    const __m256d x0 = _mm256_cvtps_pd(a), x1 = _mm256_cvtps_pd(b), x2 = _mm256_cvtps_pd(c),
                  x3 = _mm256_cvtps_pd(d);
    ss = _mm256_add_pd(ss, _mm256_mul_pd(x0, x0));
    ss = _mm256_add_pd(ss, _mm256_mul_pd(x1, x1));
    ss = _mm256_add_pd(ss, _mm256_mul_pd(x2, x2));
    ss = _mm256_add_pd(ss, _mm256_mul_pd(x3, x3));
  }
  double lanes[4];
  _mm256_storeu_pd(lanes, ss);
  for (std::size_t j = 0; j < g; ++j) {
    double s = lanes[j];
    // The remaining samples continue from the lane's sum, so the order of additions stays that of
    // the scalar version.
    for (std::size_t t = k; t < n; ++t) {
      const double x = static_cast<double>(r[j][t]);
      s += x * x;
    }
    out[j] = s;
  }
}

__attribute__((target("avx2"))) void scale_f32_avx2(float* y, std::size_t n, float a) {
  const __m256 av = _mm256_set1_ps(a);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), av));
  for (; i < n; ++i) y[i] *= a;
}

// Sums the weighted views in f32, then scales each channel on its own to unit length, with the
// norm taken in f64. The weights need not sum to 1, because the scaling cancels a common positive
// factor.
void unit_template(std::span<const float> stack, std::span<const double> weights,
                   std::optional<std::size_t> skip, std::size_t views, std::size_t channels,
                   std::size_t cells, std::vector<float>& out) {
  check_stack(stack, views, channels, cells);
  const bool avx2 = use_avx2_fma();
  std::vector<double> squares(channels);
  // Views without a weight are left out, and weights beyond the last view are ignored.
  const std::size_t used = std::min(views, weights.size());
  // The first view taken writes the sums, the others add to them.
  bool started = false;
  for (std::size_t v = 0; v < used; ++v) {
    // A skip index at or past the number of used views matches nothing, so all of them count.
    if (skip && *skip == v) continue;
    const float w = static_cast<float>(weights[v]);
    // Resizing may leave values from an earlier call in place, which is harmless because start
    // overwrites every cell before anything reads it.
    if (!started) out.resize(channels * cells);
    for (std::size_t b = 0; b < channels; ++b) {
      const float* x = stack.data() + (v * channels + b) * cells;
      if (started)
        axpy(out.data() + b * cells, x, cells, w, avx2);
      else
        start(out.data() + b * cells, x, cells, w, avx2);
    }
    started = true;
  }
  // With no view taken the template is all zeros, and the norm test further down leaves it so.
  if (!started) out.assign(channels * cells, 0.0f);
  for (std::size_t b = 0; b < channels; b += 4) {
    // Six channels are handled as a group of four and a group of two.
    const std::size_t g = std::min<std::size_t>(4, channels - b);
    double* sums = squares.data() + b;
    if (avx2) {
      square_sums_avx2(out.data() + b * cells, g, cells, sums);
      continue;
    }
    switch (g) {
      case 4: square_sums<4>(out.data() + b * cells, cells, sums); break;
      case 3: square_sums<3>(out.data() + b * cells, cells, sums); break;
      case 2: square_sums<2>(out.data() + b * cells, cells, sums); break;
      default: square_sums<1>(out.data() + b * cells, cells, sums); break;
    }
  }
  for (std::size_t b = 0; b < channels; ++b) {
    float* row = out.data() + b * cells;
    const double norm = std::sqrt(squares[b]);
    // A row with almost no energy keeps its raw sums instead of being blown up by a huge factor,
    // so not every row is sure to have unit length. A NaN norm fails the comparison too. For a row
    // (1.2, 1.6) the norm is 2, the scale 0.5 and the result (0.6, 0.8).
    if (norm > 1e-12) {
      const float scale = static_cast<float>(1.0 / norm);
      if (avx2) {
        scale_f32_avx2(row, cells, scale);
        continue;
      }
      for (std::size_t k = 0; k < cells; ++k) row[k] *= scale;
    }
  }
}

// acc[k] += w·x[k] in f64, each f32 sample widened; multiply then add on both paths, so that the two give
// the same bits.
__attribute__((target("avx2"))) void accumulate_widened_avx2(double* acc, const float* x, double w,
                                                             std::size_t n) {
  const __m256d wv = _mm256_set1_pd(w);
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4)
    _mm256_storeu_pd(acc + k, _mm256_add_pd(_mm256_loadu_pd(acc + k),
                                            _mm256_mul_pd(wv, _mm256_cvtps_pd(_mm_loadu_ps(x + k)))));
  for (; k < n; ++k) acc[k] += w * static_cast<double>(x[k]);
}

void accumulate_widened(double* acc, const float* x, double w, std::size_t n, bool avx2) {
  if (avx2) {
    accumulate_widened_avx2(acc, x, w, n);
    return;
  }
  for (std::size_t k = 0; k < n; ++k) acc[k] += w * static_cast<double>(x[k]);
}

// Σ (a_k·f)² with four interleaved partial sums combined as (0 + 1) + (2 + 3), then the tail in order.
double scaled_square_sum(const double* a, double f, std::size_t n) {
  // The additions follow a fixed pattern, since another grouping could change the last bits. With
  // n = 6 the four partial sums take one value each, are combined, and then values 4 and 5 are
  // added in turn.
  double p[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4)
    for (std::size_t j = 0; j < 4; ++j) {
      const double v = a[k + j] * f;
      p[j] += v * v;
    }
  double sum = (p[0] + p[1]) + (p[2] + p[3]);
  for (; k < n; ++k) {
    const double v = a[k] * f;
    sum += v * v;
  }
  return sum;
}

// sum_sq_diff_avx2 of R row pairs at once (a rows stride apart, b rows stride_b apart), each with its own
// lanes and the same operations in the same order as its own call.
template <std::size_t R>
__attribute__((target("avx2,fma"))) void sum_sq_diff_rows_avx2(const float* a, std::size_t stride_a,
                                                               const float* b, std::size_t stride_b,
                                                               std::size_t n, float* out) {
  __m256 acc[R];
  for (std::size_t r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t r = 0; r < R; ++r) {
      const __m256 d =
          _mm256_sub_ps(_mm256_loadu_ps(a + r * stride_a + i), _mm256_loadu_ps(b + r * stride_b + i));
      acc[r] = _mm256_fmadd_ps(d, d, acc[r]);
    }
  for (std::size_t r = 0; r < R; ++r) {
    // Folds eight lanes to four, two and one, giving ((0 + 4) + (2 + 6)) + ((1 + 5) + (3 + 7)).
    // This must stay in step with sum_sq_diff_avx2, or a row's result would depend on which of the
    // two handled it.
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(acc[r]), _mm256_extractf128_ps(acc[r], 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    out[r] = _mm_cvtss_f32(h) + sum_sq_diff_scalar(std::span<const float>(a + r * stride_a, n),
                                                   std::span<const float>(b + r * stride_b, n), i, n);
  }
}

// The squared differences of `rows` row pairs into out, by the fused kernel when allowed.
void sum_sq_diff_rows(const float* a, std::size_t stride_a, const float* b, std::size_t stride_b,
                      std::size_t rows, std::size_t n, bool avx2, float* out) {
  std::size_t r = 0;
  if (avx2) {
    // Six rows go as one batch of four and two single rows; the batching changes no value, since
    // each row has its own accumulator.
    for (; r + 4 <= rows; r += 4)
      sum_sq_diff_rows_avx2<4>(a + r * stride_a, stride_a, b + r * stride_b, stride_b, n, out + r);
    for (; r < rows; ++r)
      sum_sq_diff_rows_avx2<1>(a + r * stride_a, stride_a, b + r * stride_b, stride_b, n, out + r);
    return;
  }
  for (; r < rows; ++r) out[r] = sum_sq_diff(a + r * stride_a, b + r * stride_b, n, false);
}

}  // namespace

// Gives each residual the Tukey weight (1 - (r / cutoff)²)², with the cutoff taken from the
// residuals themselves. For 0.1, 0.2 and 0.9 the median is 0.2 and the MAD 0.1, so the scale is
// 0.14826 and the cutoff about 0.695. The raw weights are about 0.959, 0.841 and 0, which
// normalise to 0.533, 0.467 and 0.
ReweightOutcome tukey_reweight_from_residuals(std::span<const double> residuals,
                                              std::optional<std::span<const double>> prior,
                                              std::vector<double>& deviations,
                                              std::vector<double>& raw_weights, std::span<double> weights) {
  const std::size_t v = residuals.size();
  ORVANE_CHECK(weights.size() >= v, "tukey_reweight: fewer weights than residuals");
  ORVANE_CHECK(!prior || prior->size() >= v, "consensus: the prior is shorter than the views");
  deviations.assign(residuals.begin(), residuals.end());
  // The median is taken on a copy because the residuals must stay matched to their views; the
  // deviations are then refilled from the untouched residuals.
  const double med = median_in_place(deviations);
  for (std::size_t i = 0; i < v; ++i) deviations[i] = std::abs(residuals[i] - med);
  const double mad = median_in_place(deviations);
  raw_weights.assign(v, 0.0);
  if (v == 0) return {true, 0.0};
  // This term keeps the cutoff usable when the residuals hardly vary. If all are 0.2 the MAD is 0,
  // yet the scale is 0.1 and the cutoff 0.4685, so no view is rejected.
  const double half = 0.5 * med;
  const double spread = 1.4826 * mad;
  // std::max would keep a NaN half-median; the MAD term takes over then.
  const double scale = std::isnan(half) ? spread : std::max(half, spread);
  // The floor keeps the divisor above zero: when every residual is 0, each u is 0 and each raw
  // weight 1. A NaN scale gets the same smallest cutoff.
  const double cutoff = std::isnan(scale) ? 4.685e-12 : 4.685 * std::max(scale, 1e-12);
  double sum = 0.0;
  for (std::size_t i = 0; i < v; ++i) {
    double raw = 0.0;
    // A residual at or above the cutoff keeps weight 0, and so does a NaN, for which the
    // comparison is false.
    if (cutoff > residuals[i]) {
      const double u = residuals[i] / cutoff;
      const double t = 1.0 - u * u;
      raw = t * t;
    }
    if (prior) raw *= (*prior)[i];
    raw_weights[i] = raw;
    sum += raw;
  }
  // On this exit the weights are left as they were, so the caller keeps the last usable set; only
  // raw_weights shows the rejected round.
  if (sum <= 1e-12) return {true, sum};
  for (std::size_t i = 0; i < v; ++i) weights[i] = raw_weights[i] / sum;
  return {false, sum};
}

// Leaves its result in s.weights. With robust_iters at 0 these are the starting weights, and the
// residuals are not computed.
void irls_view_weights(std::span<const float> stack, std::size_t views, std::size_t channels,
                       std::size_t cells, std::uint32_t robust_iters,
                       std::optional<std::span<const double>> prior, ConsensusScratch& s) {
  check_stack(stack, views, channels, cells);
  ORVANE_CHECK(!prior || prior->size() >= views, "consensus: the prior is shorter than the views");
  s.weights.assign(views, views > 0 ? 1.0 / static_cast<double>(views) : 0.0);
  if (prior) {
    double total = 0.0;
    for (std::size_t v = 0; v < views; ++v) total += (*prior)[v];
    // A prior of 1, 1, 2 starts the weights at 0.25, 0.25, 0.5. A prior that sums to zero leaves
    // them equal, which avoids dividing by zero.
    if (total > 0.0)
      for (std::size_t v = 0; v < views; ++v) s.weights[v] = (*prior)[v] / total;
  }
  const std::size_t len = channels * cells;
  s.xbar.resize(len);
  s.residuals.resize(views);
  s.deviations.resize(views);
  s.raw_weights.resize(views);
  const bool avx2 = use_avx2_fma();
  for (std::uint32_t it = 0; it < robust_iters; ++it) {
    prof::IRLS_XBAR.time([&] {
      // The mean is rebuilt from zero each round because the weights have changed. All channels of
      // a view are contiguous, so one axpy covers them together.
      std::fill(s.xbar.begin(), s.xbar.end(), 0.0f);
      for (std::size_t v = 0; v < views; ++v)
        axpy(s.xbar.data(), stack.data() + v * len, len, static_cast<float>(s.weights[v]), avx2);
    });
    prof::IRLS_RESID.time([&] {
      // The per-channel sums of every view at once (rows (v, b) against x̄_b), then each view's in channel
      // order.
      s.row_sums.resize(views * channels);
      for (std::size_t v = 0; v < views; ++v)
        sum_sq_diff_rows(stack.data() + v * len, cells, s.xbar.data(), cells, channels, cells, avx2,
                         s.row_sums.data() + v * channels);
      for (std::size_t v = 0; v < views; ++v) {
        float total = 0.0f;
        for (std::size_t b = 0; b < channels; ++b) total += s.row_sums[v * channels + b];
        // One distance per view spans all its channels, so a view that disagrees in a single
        // channel loses weight in every channel.
        s.residuals[v] = std::sqrt(static_cast<double>(total));
      }
    });
    const ReweightOutcome outcome = prof::IRLS_REWEIGHT.time([&] {
      // The weights are updated in place and feed the mean of the next round.
      return tukey_reweight_from_residuals(s.residuals, prior, s.deviations, s.raw_weights, s.weights);
    });
    if (outcome.stop) break;
  }
}

// For unit rows and weights summing to 1, the squared length of the weighted mean is q plus the
// weighted products of differing views. Removing q and dividing by 1 - q thus leaves their average
// correlation, which is then averaged over the channels. Two equal weights give q = 0.5: identical
// rows have m2 = 1 and score 1, orthogonal rows have m2 = 0.5 and score 0. Fewer than two views
// form no pair, so there is no score.
std::optional<PhiWithWeights> consensus_phi_with_weights(std::span<const float> stack, std::size_t views,
                                                         std::size_t channels, std::size_t cells, bool robust,
                                                         std::uint32_t robust_iters,
                                                         std::optional<std::span<const double>> prior,
                                                         ConsensusScratch& s) {
  if (views <= 1) return std::nullopt;
  check_stack(stack, views, channels, cells);
  const bool avx2 = use_avx2_fma();
  if (robust) {
    irls_view_weights(stack, views, channels, cells, robust_iters, prior, s);
    // 1/q acts as the effective number of views: weights 0.5 and 0.5 give 2, while 0.9 and 0.1
    // give about 1.22 and are refused. The second half of the test below keeps the divisor 1 - q
    // away from zero.
    double q = 0.0;
    for (std::size_t v = 0; v < views; ++v) q += s.weights[v] * s.weights[v];
    // Two equal weights make 1/q exactly 2; the f32 residuals leave them a rounding residue apart, so the
    // bound allows a relative 1e-9 rather than refusing every two-view stack on a coin toss.
    if (1.0 / q < 2.0 * (1.0 - 1e-9) || 1.0 - q < 1e-9) return std::nullopt;
    const double phi = prof::CONS_FINAL.time([&] {
      double sum = 0.0;
      s.mean_acc.resize(cells);
      for (std::size_t b = 0; b < channels; ++b) {
        std::fill(s.mean_acc.begin(), s.mean_acc.end(), 0.0);
        for (std::size_t v = 0; v < views; ++v)
          accumulate_widened(s.mean_acc.data(), stack.data() + (v * channels + b) * cells, s.weights[v],
                             cells, avx2);
        // The factor is 1 because the weights were already applied while accumulating.
        const double m2 = scaled_square_sum(s.mean_acc.data(), 1.0, cells);
        sum += (m2 - q) / (1.0 - q);
      }
      return sum / static_cast<double>(channels);
    });
    return PhiWithWeights{phi, s.weights};
  }
  // The plain path weights all views equally and ignores the prior and the iteration count. It is
  // the robust formula with q = 1/views, multiplied through by views. With three views, two
  // identical and one orthogonal to both, g = 5/9 and the score is (5/3 - 1) / 2 = 1/3, the mean
  // of the pair values 1, 0 and 0.
  const double vf = static_cast<double>(views);
  const double f = 1.0 / vf;
  double sum = 0.0;
  s.mean_acc.resize(cells);
  for (std::size_t b = 0; b < channels; ++b) {
    std::fill(s.mean_acc.begin(), s.mean_acc.end(), 0.0);
    for (std::size_t v = 0; v < views; ++v)
      accumulate_widened(s.mean_acc.data(), stack.data() + (v * channels + b) * cells, 1.0, cells, avx2);
    const double g = scaled_square_sum(s.mean_acc.data(), f, cells);
    sum += (vf * g - 1.0) / (vf - 1.0);
  }
  return PhiWithWeights{sum / static_cast<double>(channels), std::vector<double>(views, f)};
}

void weighted_unit_template_into(std::span<const float> stack, std::span<const double> weights,
                                 std::size_t views, std::size_t channels, std::size_t cells,
                                 std::vector<float>& out) {
  unit_template(stack, weights, std::nullopt, views, channels, cells, out);
}

// Leaves one view out so that it can be compared with a template it did not contribute to. The
// other weights are used as they are, since each channel is scaled afterwards.
void weighted_unit_template_skip_into(std::span<const float> stack, std::span<const double> weights,
                                      std::size_t skip, std::size_t views, std::size_t channels,
                                      std::size_t cells, std::vector<float>& out) {
  unit_template(stack, weights, skip, views, channels, cells, out);
}

float sum_sq_diff_scalar(std::span<const float> a, std::span<const float> b, std::size_t start,
                         std::size_t end) {
  ORVANE_CHECK(start <= end && end <= a.size() && end <= b.size(), "sum_sq_diff: the range runs past a row");
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // The end of the last full group of eight, counted from start: a range from 0 to 19 gives m = 16
  // and a tail of three. A range shorter than eight skips the lanes and is summed in order.
  const std::size_t m = start + (end - start) / 8 * 8;
  for (std::size_t i = start; i < m; i += 8)
    for (std::size_t j = 0; j < 8; ++j) {
      const float d = a[i + j] - b[i + j];
      lane[j] += d * d;
    }
  float sum = lane[0];
  for (std::size_t j = 1; j < 8; ++j) sum += lane[j];
  for (std::size_t i = m; i < end; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

__attribute__((target("avx2,fma"))) float sum_sq_diff_avx2(std::span<const float> a, std::span<const float> b,
                                                           std::size_t n) {
  ORVANE_CHECK(n <= a.size() && n <= b.size(), "sum_sq_diff: the range runs past a row");
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a.data() + i), _mm256_loadu_ps(b.data() + i));
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  // Fewer than eight values remain, so the scalar call adds them one by one into a separate sum
  // that joins the folded lanes at the end.
  return _mm_cvtss_f32(h) + sum_sq_diff_scalar(a, b, i, n);
}

// The body is compiled for AVX2 and FMA whatever the build targets, so callers must first make
// sure that the processor has both.
__attribute__((target("avx2,fma"))) void axpy_f32_avx2(std::span<float> y, std::span<const float> x,
                                                       std::size_t n, float a) {
  ORVANE_CHECK(n <= y.size() && n <= x.size(), "axpy: the count runs past a row");
  const __m256 av = _mm256_set1_ps(a);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y.data() + i,
                     _mm256_fmadd_ps(av, _mm256_loadu_ps(x.data() + i), _mm256_loadu_ps(y.data() + i)));
  for (; i < n; ++i) y[i] = std::fma(a, x[i], y[i]);
}

}  // namespace orvane_core::patch::normal_refine
