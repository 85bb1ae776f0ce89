#include "orvane_core/features/sift/descriptor.hpp"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core/features/sift/blur.hpp"
#include "orvane_core/features/sift/sift_math.hpp"
#include "orvane_core/features/sift/simd_math.hpp"

namespace orvane_core::features::sift {

namespace {

constexpr float kTwoPi = 6.2831855f;

// Trilinear spread of one sample into the cells and bins around (r_b, c_b, o_b).
inline void distribute(float* hist, float rb, float cb, float ob, float v) {
  const std::int32_t r0 = floor_i32(rb), c0 = floor_i32(cb), b0 = floor_i32(ob);
  const float fr = rb - static_cast<float>(r0), fc = cb - static_cast<float>(c0), fo = ob - static_cast<float>(b0);
  const std::int32_t bl = ((b0 % 8) + 8) % 8, bh = (((b0 + 1) % 8) + 8) % 8;
  for (int dr = 0; dr < 2; ++dr) {
    const std::int32_t r = r0 + dr;
    if (r < 0 || r > 3) continue;
    const float rw = dr == 0 ? 1.0f - fr : fr;
    for (int dc = 0; dc < 2; ++dc) {
      const std::int32_t c = c0 + dc;
      if (c < 0 || c > 3) continue;
      const float cw = dc == 0 ? 1.0f - fc : fc;
      const float p = (rw * v) * cw;
      hist[r * 32 + c * 8 + bl] += p * (1.0f - fo);
      hist[r * 32 + c * 8 + bh] += p * fo;
    }
  }
}

void accumulate_one(const float* g, const DescriptorWindow& w, std::int64_t dx, std::int64_t dy, float* hist) {
  const std::int64_t x = w.xc + dx, y = w.yc + dy;
  const float fy = static_cast<float>(y) - w.y;
  const float fx = static_cast<float>(x) - w.x;
  const float rho = (w.cos_t * fy - w.sin_t * fx) * w.inv_w;
  const float kappa = (w.cos_t * fx + w.sin_t * fy) * w.inv_w;
  const float rb = rho + w.bin_offset, cb = kappa + w.bin_offset;
  if (!(rb > -1.0f && rb < 4.0f && cb > -1.0f && cb < 4.0f)) return;
  const float* row = g + y * w.width;
  const float gx = row[x + 1] - row[x - 1];
  const float gy = row[x + w.width] - row[x - w.width];
  const float m = std::sqrt(gy * gy + gx * gx);
  const float psi = std::atan2(gy, gx);
  const float weight = std::exp((kappa * kappa + rho * rho) * w.weight_factor);
  const float v = weight * m;
  float beta = std::fmod(w.theta - psi, kTwoPi);
  if (beta < 0.0f) beta += kTwoPi;
  distribute(hist, rb, cb, beta * w.bins_per_radian, v);
}

void fill_scalar(const float* g, const DescriptorWindow& w, float* hist) {
  std::int64_t ylo, yhi, xlo, xhi;
  interior_span(w.yc, w.radius, w.height, ylo, yhi);
  interior_span(w.xc, w.radius, w.width, xlo, xhi);
  for (std::int64_t dy = ylo; dy <= yhi; ++dy)
    for (std::int64_t dx = xlo; dx <= xhi; ++dx) accumulate_one(g, w, dx, dy, hist);
}

// Scales to unit length when the norm exceeds 1e-12; four interleaved partial sums.
void normalise(std::array<float, 128>& h) {
  float s[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < 128; ++i) s[i % 4] += h[i] * h[i];
  const float n = std::sqrt((s[0] + s[2]) + (s[1] + s[3]));
  if (n > 1e-12f) {
    const float inv = 1.0f / n;
    for (float& v : h) v *= inv;
  }
}

}  // namespace

__attribute__((target("avx2,fma"))) void fill_desc_hist_avx2(const float* g, const DescriptorWindow& w, float* hist) {
  std::int64_t ylo, yhi, xlo, xhi;
  interior_span(w.yc, w.radius, w.height, ylo, yhi);
  interior_span(w.xc, w.radius, w.width, xlo, xhi);
  const __m256 lane = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 vsin = _mm256_set1_ps(w.sin_t), vcos = _mm256_set1_ps(w.cos_t), vinv = _mm256_set1_ps(w.inv_w);
  const __m256 off = _mm256_set1_ps(w.bin_offset), wf = _mm256_set1_ps(w.weight_factor);
  const __m256 vtheta = _mm256_set1_ps(w.theta), bpr = _mm256_set1_ps(w.bins_per_radian);
  alignas(32) float rbs[8], cbs[8], obs[8], vs[8];
  for (std::int64_t dy = ylo; dy <= yhi; ++dy) {
    const std::int64_t y = w.yc + dy;
    const float* row = g + y * w.width;
    const __m256 fy = _mm256_set1_ps(static_cast<float>(y) - w.y);
    std::int64_t dx = xlo;
    for (; dx + 7 <= xhi; dx += 8) {
      const std::int64_t x = w.xc + dx;
      const __m256 fx = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(x) - w.x), lane);
      const __m256 rho = _mm256_mul_ps(vinv, _mm256_fmsub_ps(vcos, fy, _mm256_mul_ps(fx, vsin)));
      const __m256 kappa = _mm256_mul_ps(vinv, _mm256_fmadd_ps(fx, vcos, _mm256_mul_ps(vsin, fy)));
      const __m256 gx = _mm256_sub_ps(_mm256_loadu_ps(row + x + 1), _mm256_loadu_ps(row + x - 1));
      const __m256 gy = _mm256_sub_ps(_mm256_loadu_ps(row + x + w.width), _mm256_loadu_ps(row + x - w.width));
      const __m256 psi = simd::atan2_poly(gy, gx, false);
      const __m256 d = _mm256_sub_ps(vtheta, psi);
      const __m256 turns = _mm256_floor_ps(_mm256_mul_ps(d, _mm256_set1_ps(0.15915494f)));
      const __m256 beta = _mm256_fnmadd_ps(_mm256_set1_ps(kTwoPi), turns, d);
      const __m256 weight = simd::exp_poly(_mm256_mul_ps(_mm256_fmadd_ps(kappa, kappa, _mm256_mul_ps(rho, rho)), wf));
      const __m256 m = _mm256_sqrt_ps(_mm256_fmadd_ps(gx, gx, _mm256_mul_ps(gy, gy)));
      _mm256_store_ps(rbs, _mm256_add_ps(off, rho));
      _mm256_store_ps(cbs, _mm256_add_ps(off, kappa));
      _mm256_store_ps(obs, _mm256_mul_ps(beta, bpr));
      _mm256_store_ps(vs, _mm256_mul_ps(m, weight));
      for (int k = 0; k < 8; ++k) {
        const float rb = rbs[k], cb = cbs[k];
        if (!(rb > -1.0f && rb < 4.0f && cb > -1.0f && cb < 4.0f)) continue;
        distribute(hist, rb, cb, obs[k], vs[k]);
      }
    }
    for (; dx <= xhi; ++dx) accumulate_one(g, w, dx, dy, hist);
  }
}

Descriptor detail::compute_descriptor_with(const ScaleSpace& ss, const SiftKeypoint& kp, float magnification,
                                           float clamp, bool fused) {
  Descriptor out{};
  if (kp.octave < 0 || static_cast<std::size_t>(kp.octave) >= ss.octaves.size()) return out;
  const std::uint32_t L = ss.octave_layers;
  const Octave& oct = ss.octaves[static_cast<std::size_t>(kp.octave)];
  const std::int64_t li = std::clamp<std::int64_t>(round_i32(kp.level), 0, static_cast<std::int64_t>(L) + 2);
  const GrayImage& img = oct.levels[static_cast<std::size_t>(li)];
  DescriptorWindow w;
  w.width = img.width;
  w.height = img.height;
  w.theta = std::atan2(kp.affine_shape[2], kp.affine_shape[0]);
  ::sincosf(w.theta, &w.sin_t, &w.cos_t);
  const float sigma_o = static_cast<float>(std::pow(std::exp2(1.0 / L), static_cast<double>(kp.level)) * ss.sigma);
  const float cell = magnification * sigma_o;
  if (!(cell > 0.0f) || !std::isfinite(cell)) return out;
  w.inv_w = 1.0f / cell;
  w.radius = std::max<std::int64_t>(round_i32(((cell * 5.0f) * 0.5f) * 1.4142135f), 1);
  const double unit = std::ldexp(1.0, kp.octave) * octave_unit(ss.double_image);
  const double c = pixel_offset(ss.double_image);
  w.x = static_cast<float>((static_cast<double>(kp.x) - c) / unit);
  w.y = static_cast<float>((static_cast<double>(kp.y) - c) / unit);
  w.xc = round_i32(w.x);
  w.yc = round_i32(w.y);

  std::array<float, 128> h{};
  if (fused) {
    fill_desc_hist_avx2(img.data.data(), w, h.data());
  } else {
    fill_scalar(img.data.data(), w, h.data());
  }
  normalise(h);
  bool clamped = false;
  for (float& v : h)
    if (v > clamp) {
      v = clamp;
      clamped = true;
    }
  if (clamped) normalise(h);
  for (std::size_t i = 0; i < 128; ++i) {
    const float q = std::round(h[i] * 512.0f);
    out[i] = q >= 255.0f ? 255 : (q > 0.0f ? static_cast<std::uint8_t>(q) : 0);
  }
  return out;
}

Descriptor compute_descriptor(const ScaleSpace& ss, const SiftKeypoint& kp, float magnification, float clamp) {
  return detail::compute_descriptor_with(ss, kp, magnification, clamp, HAS_AVX2_FMA.get());
}

std::vector<Descriptor> compute_descriptors(const ScaleSpace& ss, std::span<const SiftKeypoint> keypoints,
                                            double magnification, double clamp) {
  const float mag = static_cast<float>(magnification), cl = static_cast<float>(clamp);
  const bool fused = HAS_AVX2_FMA.get();
  std::vector<Descriptor> out(keypoints.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, keypoints.size(), 8), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i)
      out[i] = detail::compute_descriptor_with(ss, keypoints[i], mag, cl, fused);
  });
  return out;
}

}  // namespace orvane_core::features::sift
