/*
 * Finds the dominant gradient directions around each localized keypoint and emits one output
 * keypoint per direction, so an input can yield several results or none. For a keypoint, a window
 * is laid over the matching blurred level, gradients vote into a circular histogram by vector or
 * scalar code, the histogram is smoothed, and its peaks are refined to angles. Those steps share
 * one scratch buffer and must run in that order. Keypoints are processed in parallel blocks whose
 * results are joined in input order.
 */
#include "orvane_core/features/sift/orientation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core/features/sift/blur.hpp"
#include "orvane_core/features/sift/simd_math.hpp"
#include "orvane_core/features/sift/sift_math.hpp"

namespace orvane_core::features::sift {

namespace {

constexpr float kTwoPi = 6.2831855f;

// Adds one pixel's vote: gradient strength times a Gaussian weight that falls with distance from
// the centre, put in the bin of the gradient's angle. It reads the neighbours on all four sides,
// so the pixel must not lie on the image border.
void accumulate_one(const float* g, const OrientationWindow& w, std::int64_t dx, std::int64_t dy, float* hist) {
  const float dxf = static_cast<float>(dx), dyf = static_cast<float>(dy);
  const float d2 = dxf * dxf + dyf * dyf;
  // Cuts the square window to a disc: with radius 5, the offset (4, 4) has 32 > 25 and is skipped.
  if (!(d2 <= w.radius_sq)) return;
  const std::int64_t x = w.xc + dx, y = w.yc + dy;
  const float* row = g + y * w.width;
  const float gx = row[x + 1] - row[x - 1];
  const float gy = row[x + w.width] - row[x - w.width];
  const float m = std::sqrt(gx * gx + gy * gy);
  float theta = std::atan2(gy, gx);
  // `atan2` returns -π to π, while bins count from 0 to 2π; -π/2 becomes 3π/2.
  if (theta < 0.0f) theta = theta + kTwoPi;
  const float weight = std::exp(-d2 * w.inv_two_sigma_sq);
  const std::int64_t n = w.bins;
  // A tiny negative angle plus 2π can round to 2π itself, which with 36 bins gives index 36; the
  // remainder wraps it to 0.
  std::int64_t bin = floor_i32(theta * w.bins_per_radian) % n;
  if (bin < 0) bin += n;
  hist[bin] += weight * m;
}

void fill_scalar(const float* g, const OrientationWindow& w, float* hist) {
  std::int64_t ylo, yhi, xlo, xhi;
  interior_span(w.yc, w.radius, w.height, ylo, yhi);
  interior_span(w.xc, w.radius, w.width, xlo, xhi);
  for (std::int64_t dy = ylo; dy <= yhi; ++dy)
    for (std::int64_t dx = xlo; dx <= xhi; ++dx) accumulate_one(g, w, dx, dy, hist);
}

}  // namespace

// Handles eight pixels per step and needs a CPU with AVX2 and FMA, so test for them before
// calling. Fused operations round once where the scalar code rounds twice, so its sums need not
// match `fill_scalar` bit for bit.
__attribute__((target("avx2,fma"))) void fill_orientation_hist_avx2(const float* g, const OrientationWindow& w,
                                                                    float* hist) {
  std::int64_t ylo, yhi, xlo, xhi;
  interior_span(w.yc, w.radius, w.height, ylo, yhi);
  interior_span(w.xc, w.radius, w.width, xlo, xhi);
  const __m256 lane = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 r2 = _mm256_set1_ps(w.radius_sq);
  const __m256 neg_inv = _mm256_set1_ps(-w.inv_two_sigma_sq);
  const __m256 bpr = _mm256_set1_ps(w.bins_per_radian);
  const std::int64_t n = w.bins;
  alignas(32) float wm[8];
  alignas(32) std::int32_t bins[8];
  for (std::int64_t dy = ylo; dy <= yhi; ++dy) {
    const std::int64_t y = w.yc + dy;
    const float* row = g + y * w.width;
    // Short rows far apart: ask ahead for the last row that the pass two rows further down reads.
    if (dy + 2 <= yhi) {
      // The pass at dy + 2 is centred on row y + 2 and reads one row below it, hence y + 3; the
      // start is one column left of the span for the left neighbour.
      const float* ahead = g + (y + 3) * w.width + (w.xc + xlo - 1);
      // Sixteen floats are 64 bytes, the usual cache line, and the + 2 covers the neighbour column
      // on either side.
      for (std::int64_t i = 0; i <= xhi - xlo + 2; i += 16) _mm_prefetch(reinterpret_cast<const char*>(ahead + i), _MM_HINT_T0);
    }
    const float dyf = static_cast<float>(dy);
    const __m256 dy2 = _mm256_set1_ps(dyf * dyf);
    std::int64_t dx = xlo;
    // Runs while eight whole columns remain. For offsets -5 to 5 it takes -5 to 2 at once and
    // leaves 3, 4 and 5 to the scalar loop.
    for (; dx + 7 <= xhi; dx += 8) {
      const std::int64_t x = w.xc + dx;
      const __m256 gx = _mm256_sub_ps(_mm256_loadu_ps(row + x + 1), _mm256_loadu_ps(row + x - 1));
      const __m256 gy = _mm256_sub_ps(_mm256_loadu_ps(row + x + w.width), _mm256_loadu_ps(row + x - w.width));
      const __m256 m = _mm256_sqrt_ps(_mm256_fmadd_ps(gx, gx, _mm256_mul_ps(gy, gy)));
      const __m256 phi = simd::atan2_poly(gy, gx, true);
      const __m256 dxv = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(dx)), lane);
      const __m256 d2 = _mm256_add_ps(_mm256_mul_ps(dxv, dxv), dy2);
      __m256 weight = simd::exp_poly(_mm256_mul_ps(d2, neg_inv));
      // Masks instead of branching: pixels outside the disc get weight 0 and still pass through
      // the loop below.
      weight = _mm256_and_ps(weight, _mm256_cmp_ps(d2, r2, _CMP_LE_OQ));
      _mm256_store_ps(wm, _mm256_mul_ps(weight, m));
      _mm256_store_si256(reinterpret_cast<__m256i*>(bins), _mm256_cvttps_epi32(_mm256_mul_ps(phi, bpr)));
      // Votes are added one by one because several of the eight pixels may share a bin, and a
      // single vector write would lose all but one of them.
      for (int k = 0; k < 8; ++k) {
        // The remainder only for the rare bin at or past n (a direction of exactly 2π, or not a number).
        std::int64_t b = bins[k];
        // As unsigned, a negative index becomes huge, so one comparison catches both ends. NaN
        // converts to the smallest 32-bit integer, which with 36 bins leaves -20 and ends in bin
        // 16.
        if (static_cast<std::uint64_t>(b) >= static_cast<std::uint64_t>(n)) {
          b %= n;
          if (b < 0) b += n;
        }
        hist[b] += wm[k];
      }
    }
    for (; dx <= xhi; ++dx) accumulate_one(g, w, dx, dy, hist);
  }
}

namespace {

// Six smoothing passes of `a` (n values) in place, `b` as the second buffer.
void smooth_in_place(float* a, float* b, std::size_t n) {
  // Circular neighbours by stepping indices, not by a remainder per tap.
  auto step = [n](std::size_t i, std::size_t k) {
    const std::size_t j = i + k % n;
    return j >= n ? j - n : j;
  };
  for (int pass = 0; pass < 6; ++pass) {
    // 2n - 2 modulo n is n - 2, written so that it does not go below zero for n = 1. With 36 bins,
    // the neighbours of bin 0 start at 34, 35, 1 and 2.
    std::size_t im2 = step(0, 2 * n - 2), im1 = step(0, n - 1), ip1 = step(0, 1), ip2 = step(0, 2);
    for (std::size_t i = 0; i < n; ++i) {
      const float m2 = a[im2], m1 = a[im1];
      const float p1 = a[ip1], p2 = a[ip2];
      // The weights 1, 4, 6, 4, 1 add up to 16 and 0.0625 is 1/16, so the histogram's total is
      // kept apart from rounding. A lone 16 spreads to 1, 4, 6, 4, 1.
      b[i] = ((((m2 + 4.0f * m1) + 6.0f * a[i]) + 4.0f * p1) + p2) * 0.0625f;
      im2 = im2 + 1 == n ? 0 : im2 + 1;
      im1 = im1 + 1 == n ? 0 : im1 + 1;
      ip1 = ip1 + 1 == n ? 0 : ip1 + 1;
      ip2 = ip2 + 1 == n ? 0 : ip2 + 1;
    }
    // Swaps the local pointers, not the data.
    std::swap(a, b);
  }
  // An even number of passes ends in the buffer it started from.
}

// The peaks of one keypoint's smoothed histogram, appended to `out`.
void emit_peaks(const ScaleSpace& ss, const LocalizedKeypoint& kp, const float* h, std::uint32_t bins,
                float peak_ratio, std::vector<SiftKeypoint>& out) {
  // NaN bins are passed over, so they cannot become the maximum that sets the threshold.
  float top = std::numeric_limits<float>::lowest();
  for (std::uint32_t k = 0; k < bins; ++k)
    if (!std::isnan(h[k]) && h[k] > top) top = h[k];
  const float t = peak_ratio * top;
  const float bw = kTwoPi / static_cast<float>(bins);
  // Octave coordinates are scaled by powers of two, so octave 2 contributes a factor of 4. The sum
  // stays in double and is rounded to float once.
  const double scale = std::ldexp(1.0, kp.octave) * octave_unit(ss.double_image);
  const double offset = pixel_offset(ss.double_image);
  for (std::uint32_t k = 0; k < bins; ++k) {
    const float v = h[k], l = h[k == 0 ? bins - 1 : k - 1], q = h[k + 1 == bins ? 0 : k + 1];
    // Strict on the left and not on the right, so two equal neighbouring bins give one peak, at
    // the first; a flat histogram gives none. The negated form also rejects NaN.
    if (!(v >= t && v > l && v >= q)) continue;
    // Fits a parabola through the bin and its neighbours. For 4, 8, 6: u = 4 - 16 + 6 = -6 and
    // delta = 0.5 * (4 - 6) / -6, about 0.17 bins to the right. A nearly flat curve keeps the
    // bin's own position.
    const float u = (l - 2.0f * v) + q;
    const float delta = std::fabs(u) > 1.1920929e-7f ? 0.5f * (l - q) / u : 0.0f;
    // `fmod` keeps the sign, so a shift below bin 0 needs 2π added before the angle is folded to
    // the range around 0. Bin 27 of 36 is 3π/2 and comes out as -π/2.
    float phi = std::fmod((static_cast<float>(k) + delta) * bw, kTwoPi);
    if (phi < 0.0f) phi += kTwoPi;
    if (phi > 3.1415927f) phi -= kTwoPi;
    SiftKeypoint s;
    s.x = static_cast<float>(scale * kp.x + offset);
    s.y = static_cast<float>(scale * kp.y + offset);
    s.affine_shape = shape_from_similarity(kp.size, phi);
    s.octave = kp.octave;
    s.level = kp.level;
    s.response = kp.response;
    out.push_back(s);
  }
}

// Histogram, smoothing and peaks of one keypoint; `scratch` holds 2·bins values.
void orient_into(const ScaleSpace& ss, const LocalizedKeypoint& kp, std::uint32_t bins, float peak_ratio, bool fused,
                 float* scratch, std::vector<SiftKeypoint>& out) {
  const std::uint32_t L = ss.octave_layers;
  const Octave& oct = ss.octaves[static_cast<std::size_t>(kp.octave)];
  // The nearest level, held to the indices 0 to L + 2: with three layers, anything above 5 reads
  // level 5.
  const std::int64_t li = std::clamp<std::int64_t>(round_i32(kp.level), 0, static_cast<std::int64_t>(L) + 2);
  const GrayImage& img = oct.levels[static_cast<std::size_t>(li)];
  // The blur doubles every L levels. It uses the unrounded level, so the window follows the
  // refined scale although the pixels come from the nearest image.
  const float sigma_o = static_cast<float>(std::pow(std::exp2(1.0 / L), static_cast<double>(kp.level)) * ss.sigma);
  const float sigma_w = 1.5f * sigma_o;
  OrientationWindow w;
  w.width = img.width;
  w.height = img.height;
  w.bins = bins;
  // Three standard deviations, at least one pixel. A `sigma_o` of 2 gives `sigma_w` 3, radius 9
  // and a squared radius of 81.
  w.radius = std::max<std::int64_t>(round_i32(3.0f * sigma_w), 1);
  w.radius_sq = static_cast<float>(w.radius) * static_cast<float>(w.radius);
  w.inv_two_sigma_sq = 1.0f / (2.0f * (sigma_w * sigma_w));
  w.bins_per_radian = static_cast<float>(bins) / kTwoPi;
  w.xc = round_i32(kp.x);
  w.yc = round_i32(kp.y);
  float* hist = scratch;
  // Needed for every keypoint, since `scratch` still holds the previous one's smoothed values.
  std::fill(hist, hist + bins, 0.0f);
  if (fused) {
    fill_orientation_hist_avx2(img.data.data(), w, hist);
  } else {
    fill_scalar(img.data.data(), w, hist);
  }
  smooth_in_place(hist, scratch + bins, bins);
  emit_peaks(ss, kp, hist, bins, peak_ratio, out);
}

}  // namespace

std::vector<float> smooth_histogram(const std::vector<float>& hist) {
  const std::size_t n = hist.size();
  std::vector<float> cur = hist, next(n);
  smooth_in_place(cur.data(), next.data(), n);
  return cur;
}

// Runs a single keypoint with its own buffers and lets the caller pick the fill; `fused` may be
// true only on a CPU with AVX2 and FMA.
std::vector<SiftKeypoint> detail::orient_keypoint(const ScaleSpace& ss, const LocalizedKeypoint& kp,
                                                  std::uint32_t bins, float peak_ratio, bool fused) {
  std::vector<float> scratch(2 * static_cast<std::size_t>(bins));
  std::vector<SiftKeypoint> out;
  orient_into(ss, kp, bins, peak_ratio, fused, scratch.data(), out);
  return out;
}

std::vector<SiftKeypoint> assign_orientations(const ScaleSpace& ss, std::span<const LocalizedKeypoint> keypoints,
                                              std::uint32_t orientation_bins, double peak_ratio) {
  const bool fused = HAS_AVX2_FMA.get();
  const float ratio = static_cast<float>(peak_ratio);
  // Fixed blocks of keypoints, each with one output vector, so that nothing is allocated per keypoint and
  // the concatenation in block order keeps input order for any schedule.
  constexpr std::size_t kBlock = 16;
  // Rounds up: 35 keypoints make (35 + 15) / 16 = 3 blocks, the last holding three.
  const std::size_t blocks = (keypoints.size() + kBlock - 1) / kBlock;
  std::vector<std::vector<SiftKeypoint>> each(blocks);
  // Each block appends to its own vector, so tasks share no output and need no lock.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    std::vector<float> scratch(2 * static_cast<std::size_t>(orientation_bins));
    for (std::size_t b = r.begin(); b < r.end(); ++b) {
      std::vector<SiftKeypoint>& out = each[b];
      // Room for 24 results per 16 keypoints, as one keypoint may have several peaks; the vector
      // grows if that is not enough.
      out.reserve(kBlock + kBlock / 2);
      const std::size_t end = std::min(keypoints.size(), (b + 1) * kBlock);
      for (std::size_t i = b * kBlock; i < end; ++i)
        orient_into(ss, keypoints[i], orientation_bins, ratio, fused, scratch.data(), out);
    }
  });
  std::size_t total = 0;
  for (const auto& e : each) total += e.size();
  std::vector<SiftKeypoint> out;
  out.reserve(total);
  for (auto& e : each) out.insert(out.end(), e.begin(), e.end());
  return out;
}

}  // namespace orvane_core::features::sift
