#include "orvane_core/patch/keypoint_subpixel/kernels/score.hpp"

#include <immintrin.h>

#include <cmath>
#include <vector>

#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::keypoint_subpixel::kernels {

namespace {

constexpr double kFlat = 1e-6;

// What one channel's Jacobian terms need besides the samples.
struct TermScales {
  double mu, gu, gv, sigma, sigma3, hu, hv;
};

// The scalar's operations on one sample, in its order.
inline void term(double sw, float x, float du, float dv, const TermScales& s, double& ju, double& jv) {
  const double d = x - s.mu;
  ju = sw * (du - s.gu) / s.sigma - sw * d * s.hu / s.sigma3;
  jv = sw * (dv - s.gv) / s.sigma - sw * d * s.hv / s.sigma3;
}

// The per-sample terms of samples [0, n), four at a time with the same correctly rounded operations as
// `term` (AVX2 without FMA, nothing contracted), so that the values are the scalar's bit for bit.
__attribute__((target("avx2"))) std::size_t terms_avx2(const double* sw, const float* x, const float* du,
                                                       const float* dv, std::size_t n, const TermScales& s,
                                                       double* ju, double* jv) {
  const __m256d mu = _mm256_set1_pd(s.mu), gu = _mm256_set1_pd(s.gu), gv = _mm256_set1_pd(s.gv);
  const __m256d sigma = _mm256_set1_pd(s.sigma), sigma3 = _mm256_set1_pd(s.sigma3);
  const __m256d hu = _mm256_set1_pd(s.hu), hv = _mm256_set1_pd(s.hv);
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d w = _mm256_loadu_pd(sw + k);
    const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + k)), mu);
    const __m256d wd = _mm256_mul_pd(w, d);
    const __m256d a =
        _mm256_div_pd(_mm256_mul_pd(w, _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(du + k)), gu)), sigma);
    const __m256d b =
        _mm256_div_pd(_mm256_mul_pd(w, _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(dv + k)), gv)), sigma);
    _mm256_storeu_pd(ju + k, _mm256_sub_pd(a, _mm256_div_pd(_mm256_mul_pd(wd, hu), sigma3)));
    _mm256_storeu_pd(jv + k, _mm256_sub_pd(b, _mm256_div_pd(_mm256_mul_pd(wd, hv), sigma3)));
  }
  return k;
}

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
    const double v = s2 - static_cast<double>(mu) * s1;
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
  for (std::size_t i = 0; i < channels * n; ++i)
    sum += static_cast<double>(zcore[i]) * static_cast<double>(templ[i]);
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
    for (std::size_t k = 0; k < n; ++k) {
      const double w = support.weights[k], x = raw[o + k];
      s1 += w * x;
      s2 += w * x * x;
      gu += w * du[o + k];
      gv += w * dv[o + k];
    }
    const double mu = s1 / total, v = s2 - mu * s1;
    if (!(v >= kFlat)) continue;
    any = true;
    const double sigma = std::sqrt(v), sigma3 = sigma * sigma * sigma;
    gu /= total;
    gv /= total;
    double hu = 0.0, hv = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double w = support.weights[k], d = raw[o + k] - mu;
      hu += w * d * (du[o + k] - gu);
      hv += w * d * (dv[o + k] - gv);
    }
    // The per-sample terms first (independent, so they vectorise), then the sums in sample order.
    const TermScales scales{mu, gu, gv, sigma, sigma3, hu, hv};
    std::size_t k = avx2 ? terms_avx2(sw.data(), raw.data() + o, du.data() + o, dv.data() + o, n, scales,
                                      ju.data(), jv.data())
                         : 0;
    for (; k < n; ++k) term(sw[k], raw[o + k], du[o + k], dv[o + k], scales, ju[k], jv[k]);
    for (k = 0; k < n; ++k) {
      const double t = templ[o + k];
      eq.h_uu += ju[k] * ju[k];
      eq.h_uv += ju[k] * jv[k];
      eq.h_vv += jv[k] * jv[k];
      eq.g_u += t * ju[k];
      eq.g_v += t * jv[k];
    }
  }
  if (!any) return std::nullopt;
  return eq;
}

}  // namespace orvane_core::patch::keypoint_subpixel::kernels
