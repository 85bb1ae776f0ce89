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

// The histogram is kept with a margin of one cell on every side (6 × 6 cells of 8 bins), so that the
// trilinear spread needs no range tests; the margin is dropped at the end. Every interior entry receives
// the same additions in the same order as without the margin.
constexpr int kPadCells = 6;
constexpr int kPadSize = kPadCells * kPadCells * 8;

inline int pad_index(int r, int c) { return ((r + 1) * kPadCells + (c + 1)) * 8; }

// Trilinear spread of one sample into the cells and bins around (r_b, c_b, o_b); −1 < r_b, c_b < 4.
inline void distribute(float* pad, float rb, float cb, float ob, float v) {
  const std::int32_t r0 = floor_i32(rb), c0 = floor_i32(cb), b0 = floor_i32(ob);
  const float fr = rb - static_cast<float>(r0), fc = cb - static_cast<float>(c0), fo = ob - static_cast<float>(b0);
  const std::int64_t b64 = b0;
  const int bl = static_cast<int>(((b64 % 8) + 8) % 8), bh = static_cast<int>((((b64 + 1) % 8) + 8) % 8);
  const float rw[2] = {1.0f - fr, fr}, cw[2] = {1.0f - fc, fc};
  for (int dr = 0; dr < 2; ++dr)
    for (int dc = 0; dc < 2; ++dc) {
      const float p = (rw[dr] * v) * cw[dc];
      float* cell = pad + pad_index(r0 + dr, c0 + dc);
      cell[bl] += p * (1.0f - fo);
      cell[bh] += p * fo;
    }
}

void to_padded(const float* hist, float* pad) {
  std::fill(pad, pad + kPadSize, 0.0f);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) std::copy_n(hist + r * 32 + c * 8, 8, pad + pad_index(r, c));
}

void from_padded(const float* pad, float* hist) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) std::copy_n(pad + pad_index(r, c), 8, hist + r * 32 + c * 8);
}

void accumulate_one(const float* g, const DescriptorWindow& w, std::int64_t dx, std::int64_t dy, float* pad) {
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
  distribute(pad, rb, cb, beta * w.bins_per_radian, v);
}

void fill_scalar(const float* g, const DescriptorWindow& w, float* hist) {
  std::int64_t ylo, yhi, xlo, xhi;
  interior_span(w.yc, w.radius, w.height, ylo, yhi);
  interior_span(w.xc, w.radius, w.width, xlo, xhi);
  alignas(32) float pad[kPadSize];
  to_padded(hist, pad);
  for (std::int64_t dy = ylo; dy <= yhi; ++dy)
    for (std::int64_t dx = xlo; dx <= xhi; ++dx) accumulate_one(g, w, dx, dy, pad);
  from_padded(pad, hist);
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

namespace {

// Writes a held 2 × 2 block of cells back (nothing when none is held) and marks none as held.
__attribute__((target("avx2"))) inline void store_block(float* pad, std::int32_t& held, __m256 a00, __m256 a01,
                                                        __m256 a10, __m256 a11) {
  if (held < 0) return;
  _mm256_store_ps(pad + held, a00);
  _mm256_store_ps(pad + held + 8, a01);
  _mm256_store_ps(pad + held + kPadCells * 8, a10);
  _mm256_store_ps(pad + held + kPadCells * 8 + 8, a11);
  held = -1;
}

}  // namespace

__attribute__((target("avx2,fma"))) void fill_desc_hist_avx2(const float* g, const DescriptorWindow& w, float* hist) {
  std::int64_t ylo, yhi, xlo, xhi;
  interior_span(w.yc, w.radius, w.height, ylo, yhi);
  interior_span(w.xc, w.radius, w.width, xlo, xhi);
  alignas(32) float pad[kPadSize];
  to_padded(hist, pad);
  // The spread of a lane adds its two bins to the four cells of its 2 × 2 block and +0 to the other bins
  // of those cells, which changes no entry as long as none is −0 (all contributions are ≥ +0); a caller's
  // histogram holding −0 takes the entry-by-entry spread instead.
  bool blocks = true;
  for (int i = 0; i < 128; ++i)
    if (hist[i] == 0.0f && std::signbit(hist[i])) blocks = false;
  const __m256 lane = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 vsin = _mm256_set1_ps(w.sin_t), vcos = _mm256_set1_ps(w.cos_t), vinv = _mm256_set1_ps(w.inv_w);
  const __m256 off = _mm256_set1_ps(w.bin_offset), wf = _mm256_set1_ps(w.weight_factor);
  const __m256 vtheta = _mm256_set1_ps(w.theta), bpr = _mm256_set1_ps(w.bins_per_radian);
  const __m256 lo = _mm256_set1_ps(-1.0f), hi = _mm256_set1_ps(4.0f), one = _mm256_set1_ps(1.0f);
  // Bin floors far from the circle and non-finite contributions (only from non-finite samples) take the
  // scalar spread, which saturates and touches only its own entries.
  const __m256 bin_lo = _mm256_set1_ps(-1048576.0f), bin_hi = _mm256_set1_ps(1048576.0f);
  const __m256 vmax = _mm256_set1_ps(3.4028235e38f);
  const __m256i seven = _mm256_set1_epi32(7), ione = _mm256_set1_epi32(1), isix = _mm256_set1_epi32(kPadCells);
  const __m256i bin_index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  alignas(32) float rbs[8], cbs[8], obs[8], vs[8], prod[4][8], wl[8], wh[8];
  alignas(32) std::int32_t base[8], bl[8], bh[8];
  // The 2 × 2 block of cells of the latest lane, held in registers while the next lanes stay in it.
  std::int32_t held = -1;
  __m256 a00 = _mm256_setzero_ps(), a01 = a00, a10 = a00, a11 = a00;
  auto flush = [&] { store_block(pad, held, a00, a01, a10, a11); };
  for (std::int64_t dy = ylo; dy <= yhi; ++dy) {
    const std::int64_t y = w.yc + dy;
    const float* row = g + y * w.width;
    // The window's rows are short runs far apart in a large level, which the hardware prefetcher does
    // not foresee: ask for the row that the pass two rows further down reads last.
    if (dy + 2 <= yhi) {
      const float* ahead = g + (y + 3) * w.width + (w.xc + xlo - 1);
      for (std::int64_t i = 0; i <= xhi - xlo + 2; i += 16) _mm_prefetch(reinterpret_cast<const char*>(ahead + i), _MM_HINT_T0);
    }
    const __m256 fy = _mm256_set1_ps(static_cast<float>(y) - w.y);
    std::int64_t dx = xlo;
    for (; dx + 7 <= xhi; dx += 8) {
      const std::int64_t x = w.xc + dx;
      const __m256 fx = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(x) - w.x), lane);
      const __m256 rho = _mm256_mul_ps(vinv, _mm256_fmsub_ps(vcos, fy, _mm256_mul_ps(fx, vsin)));
      const __m256 kappa = _mm256_mul_ps(vinv, _mm256_fmadd_ps(fx, vcos, _mm256_mul_ps(vsin, fy)));
      const __m256 rb = _mm256_add_ps(off, rho), cb = _mm256_add_ps(off, kappa);
      const __m256 inside = _mm256_and_ps(
          _mm256_and_ps(_mm256_cmp_ps(rb, lo, _CMP_GT_OQ), _mm256_cmp_ps(rb, hi, _CMP_LT_OQ)),
          _mm256_and_ps(_mm256_cmp_ps(cb, lo, _CMP_GT_OQ), _mm256_cmp_ps(cb, hi, _CMP_LT_OQ)));
      unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(inside));
      if (mask == 0) continue;
      const __m256 gx = _mm256_sub_ps(_mm256_loadu_ps(row + x + 1), _mm256_loadu_ps(row + x - 1));
      const __m256 gy = _mm256_sub_ps(_mm256_loadu_ps(row + x + w.width), _mm256_loadu_ps(row + x - w.width));
      const __m256 psi = simd::atan2_poly(gy, gx, false);
      const __m256 d = _mm256_sub_ps(vtheta, psi);
      const __m256 turns = _mm256_floor_ps(_mm256_mul_ps(d, _mm256_set1_ps(0.15915494f)));
      const __m256 beta = _mm256_fnmadd_ps(_mm256_set1_ps(kTwoPi), turns, d);
      const __m256 weight = simd::exp_poly(_mm256_mul_ps(_mm256_fmadd_ps(kappa, kappa, _mm256_mul_ps(rho, rho)), wf));
      const __m256 m = _mm256_sqrt_ps(_mm256_fmadd_ps(gx, gx, _mm256_mul_ps(gy, gy)));
      const __m256 ob = _mm256_mul_ps(beta, bpr);
      const __m256 v = _mm256_mul_ps(m, weight);
      const __m256 of = _mm256_floor_ps(ob);
      const __m256 sane = _mm256_and_ps(
          _mm256_and_ps(_mm256_cmp_ps(of, bin_lo, _CMP_GE_OQ), _mm256_cmp_ps(of, bin_hi, _CMP_LE_OQ)),
          _mm256_cmp_ps(v, vmax, _CMP_LE_OQ));
      if (!blocks || (static_cast<unsigned>(_mm256_movemask_ps(sane)) & mask) != mask) {
        flush();
        _mm256_store_ps(rbs, rb);
        _mm256_store_ps(cbs, cb);
        _mm256_store_ps(obs, ob);
        _mm256_store_ps(vs, v);
        for (; mask != 0; mask &= mask - 1) {
          const int k = __builtin_ctz(mask);
          distribute(pad, rbs[k], cbs[k], obs[k], vs[k]);
        }
        continue;
      }
      // The spread of step 5 for all eight lanes at once, rounded as in the scalar form.
      const __m256 rf = _mm256_floor_ps(rb), cf = _mm256_floor_ps(cb);
      const __m256 fr = _mm256_sub_ps(rb, rf), fc = _mm256_sub_ps(cb, cf), fo = _mm256_sub_ps(ob, of);
      const __m256 rw0 = _mm256_sub_ps(one, fr), cw0 = _mm256_sub_ps(one, fc), ow0 = _mm256_sub_ps(one, fo);
      const __m256 v0 = _mm256_mul_ps(rw0, v), v1 = _mm256_mul_ps(fr, v);
      _mm256_store_ps(prod[0], _mm256_mul_ps(v0, cw0));
      _mm256_store_ps(prod[1], _mm256_mul_ps(v0, fc));
      _mm256_store_ps(prod[2], _mm256_mul_ps(v1, cw0));
      _mm256_store_ps(prod[3], _mm256_mul_ps(v1, fc));
      _mm256_store_ps(wl, ow0);
      _mm256_store_ps(wh, fo);
      const __m256i r1 = _mm256_add_epi32(_mm256_cvttps_epi32(rf), ione);
      const __m256i c1 = _mm256_add_epi32(_mm256_cvttps_epi32(cf), ione);
      const __m256i b0 = _mm256_cvttps_epi32(of);
      _mm256_store_si256(reinterpret_cast<__m256i*>(base),
                         _mm256_slli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(r1, isix), c1), 3));
      _mm256_store_si256(reinterpret_cast<__m256i*>(bl), _mm256_and_si256(b0, seven));
      _mm256_store_si256(reinterpret_cast<__m256i*>(bh), _mm256_and_si256(_mm256_add_epi32(b0, ione), seven));
      for (; mask != 0; mask &= mask - 1) {
        const int k = __builtin_ctz(mask);
        if (base[k] != held) {
          flush();
          held = base[k];
          a00 = _mm256_load_ps(pad + held);
          a01 = _mm256_load_ps(pad + held + 8);
          a10 = _mm256_load_ps(pad + held + kPadCells * 8);
          a11 = _mm256_load_ps(pad + held + kPadCells * 8 + 8);
        }
        // (1 − f_o) at bin b₀, f_o at bin b₀ + 1, 0 elsewhere; times p gives the products of step 5.
        const __m256 at_l = _mm256_castsi256_ps(_mm256_cmpeq_epi32(bin_index, _mm256_set1_epi32(bl[k])));
        const __m256 at_h = _mm256_castsi256_ps(_mm256_cmpeq_epi32(bin_index, _mm256_set1_epi32(bh[k])));
        const __m256 wo = _mm256_or_ps(_mm256_and_ps(at_l, _mm256_set1_ps(wl[k])),
                                       _mm256_and_ps(at_h, _mm256_set1_ps(wh[k])));
        a00 = _mm256_add_ps(a00, _mm256_mul_ps(_mm256_set1_ps(prod[0][k]), wo));
        a01 = _mm256_add_ps(a01, _mm256_mul_ps(_mm256_set1_ps(prod[1][k]), wo));
        a10 = _mm256_add_ps(a10, _mm256_mul_ps(_mm256_set1_ps(prod[2][k]), wo));
        a11 = _mm256_add_ps(a11, _mm256_mul_ps(_mm256_set1_ps(prod[3][k]), wo));
      }
    }
    if (dx <= xhi) {
      flush();
      for (; dx <= xhi; ++dx) accumulate_one(g, w, dx, dy, pad);
    }
  }
  flush();
  from_padded(pad, hist);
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
  // Keypoints arrive largest first, scattered over the image; visiting them by octave, level and band of
  // rows lets neighbouring windows share the cache. Each descriptor is independent and lands at its own
  // index, so the order changes no result.
  struct Key {
    std::uint64_t key;
    std::uint32_t index;
  };
  std::vector<Key> order(keypoints.size());
  const double unit = octave_unit(ss.double_image);
  for (std::size_t i = 0; i < keypoints.size(); ++i) {
    const SiftKeypoint& k = keypoints[i];
    const auto octave = static_cast<std::uint64_t>(std::clamp<std::int64_t>(k.octave, 0, 255));
    const auto level = static_cast<std::uint64_t>(std::clamp<std::int64_t>(round_i32(k.level), 0, 255));
    const double scale = std::ldexp(1.0, std::clamp(k.octave, 0, 255)) * unit;
    const double y = std::isfinite(k.y) ? std::clamp(static_cast<double>(k.y) / scale, 0.0, 1e6) : 0.0;
    const double x = std::isfinite(k.x) ? std::clamp(static_cast<double>(k.x) / scale, 0.0, 1e6) : 0.0;
    const auto band = static_cast<std::uint64_t>(y / 16.0);
    order[i] = {(octave << 56) | (level << 48) | (band << 24) | static_cast<std::uint64_t>(x), static_cast<std::uint32_t>(i)};
  }
  std::sort(order.begin(), order.end(), [](const Key& a, const Key& b) { return a.key < b.key || (a.key == b.key && a.index < b.index); });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, keypoints.size(), 8), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      const std::uint32_t k = order[i].index;
      out[k] = detail::compute_descriptor_with(ss, keypoints[k], mag, cl, fused);
    }
  });
  return out;
}

}  // namespace orvane_core::features::sift
