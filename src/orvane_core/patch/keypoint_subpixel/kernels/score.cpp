/*
 * Scores raw cores against a template: it normalises each channel to zero weighted mean and unit
 * length, averages the channels' correlations with the template, and builds the normal equations
 * for a step of the grid offset. view_jacobian starts from raw samples and their derivatives and
 * does its own normalisation, so it does not need znorm_core to run first. The sums go through
 * loops over groups of four where use_avx2_fma() allows, and plain loops finish the remainder, or
 * do all the work, in the same order.
 */
#include "orvane_core/patch/keypoint_subpixel/kernels/score.hpp"

#include <immintrin.h>

#include <cmath>
#include <vector>

#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::keypoint_subpixel::kernels {

namespace {

// Least Σ w·(x − μ)² for a channel to count as textured. The sum is not divided by the total
// weight, so it scales with the weights.
constexpr double kFlat = 1e-6;

// What one channel's Jacobian terms need besides the samples.
struct TermScales {
  // mu, gu and gv are the weighted means of the samples and their derivatives, sigma is the root
  // of Σ w·(x − μ)² and sigma3 its cube. hu is Σ w·(x − μ)·(du − gu), and hv the same for dv.
  double mu, gu, gv, sigma, sigma3, hu, hv;
};

// The scalar's operations on one sample, in its order.
inline void term(double sw, float x, float du, float dv, const TermScales& s, double& ju, double& jv) {
  // Derivative of √w·(x − μ)/σ; the second part comes from σ, whose own derivative is hu/σ. With
  // unit weights, x = 10, 14 and du = 1, 3: σ² = 8, gu = 2, hu = 4, and the first sample gives
  // −1/√8 + 2·4/(8·√8) = 0, since two distinct samples normalise to ±1/√2 whatever their values.
  const double d = x - s.mu;
  ju = sw * (du - s.gu) / s.sigma - sw * d * s.hu / s.sigma3;
  jv = sw * (dv - s.gv) / s.sigma - sw * d * s.hv / s.sigma3;
}

// s + p[0] + p[1] + p[2] + p[3], one lane at a time in lane order; s in the low lane.
__attribute__((target("avx2"))) inline __m128d add_lanes(__m128d s, __m256d p) {
  const __m128d lo = _mm256_castpd256_pd128(p), hi = _mm256_extractf128_pd(p, 1);
  // Adding the lanes in pairs would round differently: in f64 (1e16 + 1) + 1 stays 1e16, while
  // 1e16 + (1 + 1) is 1e16 + 2.
  s = _mm_add_sd(s, lo);
  s = _mm_add_sd(s, _mm_unpackhi_pd(lo, lo));
  s = _mm_add_sd(s, hi);
  return _mm_add_sd(s, _mm_unpackhi_pd(hi, hi));
}

// The vector loops below take the scalar's correctly rounded operations lane by lane (AVX2 without FMA,
// nothing contracted) and add the products to their sums one sample at a time in sample order, so that
// every sum is the scalar's bit for bit. Each covers whole groups of four samples and returns how many.

// Σ w·x, Σ (w·x)·x, Σ w·du and Σ w·dv of one channel, into sums[0..3].
__attribute__((target("avx2"))) std::size_t moments_avx2(const double* w, const float* x, const float* du,
                                                         const float* dv, std::size_t n, double* sums) {
  // These sums start from zero, while normal_sums_avx2 and dot_avx2 carry on from the values
  // handed in. With n = 10 the loop covers 8 samples, returns 8 and leaves two to the caller.
  __m128d s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), su = _mm_setzero_pd(), sv = _mm_setzero_pd();
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d wv = _mm256_loadu_pd(w + k), xv = _mm256_cvtps_pd(_mm_loadu_ps(x + k));
    const __m256d wx = _mm256_mul_pd(wv, xv);
    s1 = add_lanes(s1, wx);
    // Grouped as (w·x)·x, the way the scalar w * x * x is evaluated; w·(x·x) could round
    // differently.
    s2 = add_lanes(s2, _mm256_mul_pd(wx, xv));
    su = add_lanes(su, _mm256_mul_pd(wv, _mm256_cvtps_pd(_mm_loadu_ps(du + k))));
    sv = add_lanes(sv, _mm256_mul_pd(wv, _mm256_cvtps_pd(_mm_loadu_ps(dv + k))));
  }
  sums[0] = _mm_cvtsd_f64(s1);
  sums[1] = _mm_cvtsd_f64(s2);
  sums[2] = _mm_cvtsd_f64(su);
  sums[3] = _mm_cvtsd_f64(sv);
  return k;
}

// Σ (w·(x − μ))·(du − gu) and Σ (w·(x − μ))·(dv − gv) of one channel, into sums[0..1].
__attribute__((target("avx2"))) std::size_t cross_avx2(const double* w, const float* x, const float* du,
                                                       const float* dv, std::size_t n, double mu, double gu,
                                                       double gv, double* sums) {
  const __m256d m = _mm256_set1_pd(mu), u = _mm256_set1_pd(gu), v = _mm256_set1_pd(gv);
  __m128d hu = _mm_setzero_pd(), hv = _mm_setzero_pd();
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d wd =
        _mm256_mul_pd(_mm256_loadu_pd(w + k), _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + k)), m));
    hu = add_lanes(hu, _mm256_mul_pd(wd, _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(du + k)), u)));
    hv = add_lanes(hv, _mm256_mul_pd(wd, _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(dv + k)), v)));
  }
  sums[0] = _mm_cvtsd_f64(hu);
  sums[1] = _mm_cvtsd_f64(hv);
  return k;
}

// The per-sample terms of `term` and their products summed into the normal equations, which carry the
// sums of the channels before.
__attribute__((target("avx2"))) std::size_t normal_sums_avx2(const double* sw, const float* x,
                                                             const float* du, const float* dv,
                                                             const float* templ, std::size_t n,
                                                             const TermScales& s, NormalEquations& eq) {
  const __m256d mu = _mm256_set1_pd(s.mu), gu = _mm256_set1_pd(s.gu), gv = _mm256_set1_pd(s.gv);
  const __m256d sigma = _mm256_set1_pd(s.sigma), sigma3 = _mm256_set1_pd(s.sigma3);
  const __m256d hu = _mm256_set1_pd(s.hu), hv = _mm256_set1_pd(s.hv);
  __m128d h_uu = _mm_set_sd(eq.h_uu), h_uv = _mm_set_sd(eq.h_uv), h_vv = _mm_set_sd(eq.h_vv);
  __m128d g_u = _mm_set_sd(eq.g_u), g_v = _mm_set_sd(eq.g_v);
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d w = _mm256_loadu_pd(sw + k);
    const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + k)), mu);
    const __m256d wd = _mm256_mul_pd(w, d);
    // Divides by σ as the scalar does; multiplying by a stored 1/σ would round twice and could
    // break the match.
    const __m256d a =
        _mm256_div_pd(_mm256_mul_pd(w, _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(du + k)), gu)), sigma);
    const __m256d b =
        _mm256_div_pd(_mm256_mul_pd(w, _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(dv + k)), gv)), sigma);
    const __m256d ju = _mm256_sub_pd(a, _mm256_div_pd(_mm256_mul_pd(wd, hu), sigma3));
    const __m256d jv = _mm256_sub_pd(b, _mm256_div_pd(_mm256_mul_pd(wd, hv), sigma3));
    const __m256d t = _mm256_cvtps_pd(_mm_loadu_ps(templ + k));
    h_uu = add_lanes(h_uu, _mm256_mul_pd(ju, ju));
    h_uv = add_lanes(h_uv, _mm256_mul_pd(ju, jv));
    h_vv = add_lanes(h_vv, _mm256_mul_pd(jv, jv));
    g_u = add_lanes(g_u, _mm256_mul_pd(t, ju));
    g_v = add_lanes(g_v, _mm256_mul_pd(t, jv));
  }
  eq.h_uu = _mm_cvtsd_f64(h_uu);
  eq.h_uv = _mm_cvtsd_f64(h_uv);
  eq.h_vv = _mm_cvtsd_f64(h_vv);
  eq.g_u = _mm_cvtsd_f64(g_u);
  eq.g_v = _mm_cvtsd_f64(g_v);
  return k;
}

// Σ f64(a)·f64(b) onto `sum`.
__attribute__((target("avx2"))) std::size_t dot_avx2(const float* a, const float* b, std::size_t n,
                                                     double& sum) {
  __m128d s = _mm_set_sd(sum);
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4)
    s = add_lanes(s,
                  _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + k)), _mm256_cvtps_pd(_mm_loadu_ps(b + k))));
  sum = _mm_cvtsd_f64(s);
  return k;
}

// IEEE 754 square roots are correctly rounded, so each lane equals std::sqrt of the same weight.
__attribute__((target("avx2"))) std::size_t sqrt_avx2(const double* w, std::size_t n, double* out) {
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) _mm256_storeu_pd(out + k, _mm256_sqrt_pd(_mm256_loadu_pd(w + k)));
  return k;
}

}  // namespace

void znorm_core(std::span<const float> raw, const Support& support, std::size_t channels,
                std::span<float> out) {
  const std::size_t n = support.cells.size();
  ORVANE_CHECK(raw.size() >= channels * n && out.size() >= channels * n, "znorm_core: a core is too short");
  for (std::size_t c = 0; c < channels; ++c) {
    const std::span<const float> x = raw.subspan(c * n, n);
    const std::span<float> z = out.subspan(c * n, n);
    const auto [s1, s2] = normal_refine::weighted_moments(x, support.weights, n);
    const float mu = static_cast<float>(s1 / support.total);
    // Σ w·(x − μ)² from the moments: samples 10 and 14 of weight 1 give s1 = 24, s2 = 296, μ = 12
    // and 296 − 288 = 8. It uses the mean already rounded to f32, the same one that is passed to
    // znorm_write.
    const double v = s2 - static_cast<double>(mu) * s1;
    // The negated comparison also catches a NaN. A flat channel becomes zeros and adds nothing to
    // a later dot product.
    if (!(v >= kFlat)) {
      for (float& e : z) e = 0.0f;
      continue;
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(v));
    normal_refine::znorm_write(x, support.sqrt_weights, z, mu, inv);
  }
}

double ecc_score(std::span<const float> zcore, std::span<const float> templ, std::size_t channels,
                 std::size_t n) {
  ORVANE_CHECK(zcore.size() >= channels * n && templ.size() >= channels * n,
               "ecc_score: a core is too short");
  if (channels == 0) return std::nan("");
  double sum = 0.0;
  const std::size_t len = channels * n;
  // The channels form one run of channels·n products, so a group of four may straddle two of them;
  // the sum stays in index order.
  std::size_t i =
      orvane_core_base::numeric::use_avx2_fma() ? dot_avx2(zcore.data(), templ.data(), len, sum) : 0;
  for (; i < len; ++i) sum += static_cast<double>(zcore[i]) * static_cast<double>(templ[i]);
  // Flat channels count in the divisor: correlations of 1, 1 and 0 give 2/3.
  return sum / static_cast<double>(channels);
}

std::optional<NormalEquations> view_jacobian(std::span<const float> raw, std::span<const float> du,
                                             std::span<const float> dv, std::span<const float> templ,
                                             const Support& support, std::size_t channels) {
  const std::size_t n = support.cells.size();
  ORVANE_CHECK(raw.size() >= channels * n && du.size() >= channels * n && dv.size() >= channels * n &&
                   templ.size() >= channels * n,
               "view_jacobian: a core is too short");
  const double total = support.total;
  const bool avx2 = orvane_core_base::numeric::use_avx2_fma();
  // Per thread, reused: the square roots of the weights (shared by the channels) and one channel's terms.
  thread_local std::vector<double> sw, ju, jv;
  // The buffers may hold values of an earlier call. sw is refilled in full, ju and jv only from
  // the first sample the vector loop leaves over, which is also where reading starts.
  sw.resize(n);
  ju.resize(n);
  jv.resize(n);
  {
    std::size_t k = avx2 ? sqrt_avx2(support.weights.data(), n, sw.data()) : 0;
    for (; k < n; ++k) sw[k] = std::sqrt(support.weights[k]);
  }
  NormalEquations eq;
  bool any = false;
  for (std::size_t c = 0; c < channels; ++c) {
    const std::size_t o = c * n;
    double s1 = 0.0, s2 = 0.0, gu = 0.0, gv = 0.0;
    std::size_t k = 0;
    if (avx2) {
      double sums[4];
      k = moments_avx2(support.weights.data(), raw.data() + o, du.data() + o, dv.data() + o, n, sums);
      s1 = sums[0], s2 = sums[1], gu = sums[2], gv = sums[3];
    }
    for (; k < n; ++k) {
      const double w = support.weights[k], x = raw[o + k];
      s1 += w * x;
      s2 += w * x * x;
      gu += w * du[o + k];
      gv += w * dv[o + k];
    }
    const double mu = s1 / total, v = s2 - mu * s1;
    // Skips a flat or NaN channel before anything is divided by σ or added to eq.
    if (!(v >= kFlat)) continue;
    any = true;
    const double sigma = std::sqrt(v), sigma3 = sigma * sigma * sigma;
    // Up to here gu and gv are plain weighted sums; the loops below need them as means.
    gu /= total;
    gv /= total;
    double hu = 0.0, hv = 0.0;
    k = 0;
    if (avx2) {
      double sums[2];
      k = cross_avx2(support.weights.data(), raw.data() + o, du.data() + o, dv.data() + o, n, mu, gu, gv,
                     sums);
      hu = sums[0], hv = sums[1];
    }
    for (; k < n; ++k) {
      const double w = support.weights[k], d = raw[o + k] - mu;
      hu += w * d * (du[o + k] - gu);
      hv += w * d * (dv[o + k] - gv);
    }
    const TermScales scales{mu, gu, gv, sigma, sigma3, hu, hv};
    // eq runs on across channels: the vector loop loads and stores its sums, and the scalar loop
    // continues from sample k.
    k = avx2 ? normal_sums_avx2(sw.data(), raw.data() + o, du.data() + o, dv.data() + o, templ.data() + o, n,
                                scales, eq)
             : 0;
    // The samples left (all on the scalar path): their terms first, then the sums in sample order.
    for (std::size_t j = k; j < n; ++j) term(sw[j], raw[o + j], du[o + j], dv[o + j], scales, ju[j], jv[j]);
    for (; k < n; ++k) {
      const double t = templ[o + k];
      eq.h_uu += ju[k] * ju[k];
      eq.h_uv += ju[k] * jv[k];
      eq.h_vv += jv[k] * jv[k];
      // Uses t·j where a residual would give (t − z)·j. Both sum to the same, since a normalised
      // channel z keeps unit length and z·j therefore sums to 0 over it.
      eq.g_u += t * ju[k];
      eq.g_v += t * jv[k];
    }
  }
  // With every channel flat, or no channels, the caller gets no equations instead of an all-zero
  // system.
  if (!any) return std::nullopt;
  return eq;
}

}  // namespace orvane_core::patch::keypoint_subpixel::kernels
