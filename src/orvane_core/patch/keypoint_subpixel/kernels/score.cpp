#include "orvane_core/patch/keypoint_subpixel/kernels/score.hpp"

#include <cmath>

#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::keypoint_subpixel::kernels {

namespace {
constexpr double kFlat = 1e-6;
}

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
    for (std::size_t k = 0; k < n; ++k) {
      const double sw = std::sqrt(support.weights[k]), d = raw[o + k] - mu;
      const double ju = sw * (du[o + k] - gu) / sigma - sw * d * hu / sigma3;
      const double jv = sw * (dv[o + k] - gv) / sigma - sw * d * hv / sigma3;
      const double t = templ[o + k];
      eq.h_uu += ju * ju;
      eq.h_uv += ju * jv;
      eq.h_vv += jv * jv;
      eq.g_u += t * ju;
      eq.g_v += t * jv;
    }
  }
  if (!any) return std::nullopt;
  return eq;
}

}  // namespace orvane_core::patch::keypoint_subpixel::kernels
