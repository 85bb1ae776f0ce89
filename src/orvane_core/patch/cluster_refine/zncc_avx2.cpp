/*
 * Computes the same channel-averaged ZNCC as the scalar form, eight support cells at a time. Each
 * step maps eight cells into the tile, gives up if one falls outside, then gathers the four
 * bilinear neighbours for each channel present and adds to three float accumulators. sum_lanes
 * finally folds these in double. The code needs AVX2 and FMA at run time, so a caller must test
 * the processor first, as eval_zncc does.
 */
#include <immintrin.h>

#include <cmath>

#include "orvane_core/patch/cluster_refine/kernels.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::cluster_refine {

namespace {

// The target attribute enables these instructions for this function alone, whatever the build's
// baseline. Lanes are widened to double before being added, so the fold adds no float rounding.
__attribute__((target("avx2,fma"))) double sum_lanes(__m256 v) {
  const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
  const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
  alignas(32) double d[4];
  _mm256_store_pd(d, _mm256_add_pd(lo, hi));
  return (d[0] + d[1]) + (d[2] + d[3]);
}

}  // namespace

__attribute__((target("avx2,fma"))) std::optional<double> eval_zncc_avx2(const GridMap& m,
                                                                         const LevelTile& tile,
                                                                         const SupportTables& tables,
                                                                         const TemplateKernel& tmpl) {
  const std::size_t kept = tmpl.kept_count;
  ORVANE_CHECK(kept >= 1 && kept <= 4, "the vector ZNCC takes one to four channels");
  const __m256 a00 = _mm256_set1_ps(static_cast<float>(m.a00));
  const __m256 a01 = _mm256_set1_ps(static_cast<float>(m.a01));
  const __m256 a10 = _mm256_set1_ps(static_cast<float>(m.a10));
  const __m256 a11 = _mm256_set1_ps(static_cast<float>(m.a11));
  // This must stay the same offset as in tile_map, subtracted in double, or the two forms would
  // sample different places.
  const __m256 cx = _mm256_set1_ps(static_cast<float>(m.ox - 0.5 - static_cast<double>(tile.x0)));
  const __m256 cy = _mm256_set1_ps(static_cast<float>(m.oy - 0.5 - static_cast<double>(tile.y0)));
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  const __m256 wlim = _mm256_set1_ps(static_cast<float>(tile.width));
  const __m256 hlim = _mm256_set1_ps(static_cast<float>(tile.height));
  const __m256i stride = _mm256_set1_epi32(static_cast<int>(tile.width));
  const int w = static_cast<int>(tile.width);

  std::array<const float*, 4> planes{};
  std::array<const float*, 4> tvals{};
  std::array<bool, 4> present{};
  for (std::size_t k = 0; k < kept; ++k) {
    present[k] = tmpl.kept_channels[k] < tile.channels;
    planes[k] = present[k] ? tile.plane(tmpl.kept_channels[k]) : nullptr;
    tvals[k] = tmpl.weighted_values.data() + k * tables.padded_count;
  }
  __m256 p[4] = {zero, zero, zero, zero}, s1[4] = {zero, zero, zero, zero}, s2[4] = {zero, zero, zero, zero};
  // The loop covers the padded length, which must be a multiple of 8. Padded entries pass through
  // the range test too and add to S1 and S2 by their weight, so their coordinates must fall inside
  // whenever the real ones do and their weights must be zero.
  for (std::size_t j = 0; j < tables.padded_count; j += 8) {
    const __m256 col = _mm256_loadu_ps(tables.columns.data() + j);
    const __m256 row = _mm256_loadu_ps(tables.rows.data() + j);
    // The fused operations round once, so results can differ from the scalar form in the last
    // bits.
    const __m256 x = _mm256_fmadd_ps(a00, col, _mm256_fmadd_ps(a01, row, cx));
    const __m256 y = _mm256_fmadd_ps(a10, col, _mm256_fmadd_ps(a11, row, cy));
    const __m256 fx0 = _mm256_floor_ps(x), fy0 = _mm256_floor_ps(y);
    // Ordered compares fail on NaN; infinities fail one side.
    const __m256 ok = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(fx0, zero, _CMP_GE_OQ), _mm256_cmp_ps(fy0, zero, _CMP_GE_OQ)),
        _mm256_and_ps(_mm256_cmp_ps(_mm256_add_ps(fx0, one), wlim, _CMP_LT_OQ),
                      _mm256_cmp_ps(_mm256_add_ps(fy0, one), hlim, _CMP_LT_OQ)));
    // All eight lanes must pass before anything is gathered, because the indexes built below would
    // otherwise point outside the plane.
    if (_mm256_movemask_ps(ok) != 0xFF) return std::nullopt;
    const __m256 fx = _mm256_sub_ps(x, fx0), fy = _mm256_sub_ps(y, fy0);
    const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
    const __m256 w00 = _mm256_mul_ps(gx, gy), w10 = _mm256_mul_ps(fx, gy);
    const __m256 w01 = _mm256_mul_ps(gx, fy), w11 = _mm256_mul_ps(fx, fy);
    // Truncation is exact here, as the values are already floored and known to be non-negative. In
    // a tile 100 wide, fy0 = 2 and fx0 = 7 give index 207.
    const __m256i idx =
        _mm256_add_epi32(_mm256_mullo_epi32(_mm256_cvttps_epi32(fy0), stride), _mm256_cvttps_epi32(fx0));
    const __m256 wt = _mm256_loadu_ps(tables.weights.data() + j);
    for (std::size_t k = 0; k < kept; ++k) {
      if (!present[k]) continue;
      const float* pl = planes[k];
      // The scale of 4 is the size of a float; the offsets 1, w and w + 1 on the base pointer
      // reach the right, lower and lower-right neighbours with the same indexes.
      const __m256 p00 = _mm256_i32gather_ps(pl, idx, 4);
      const __m256 p10 = _mm256_i32gather_ps(pl + 1, idx, 4);
      const __m256 p01 = _mm256_i32gather_ps(pl + w, idx, 4);
      const __m256 p11 = _mm256_i32gather_ps(pl + w + 1, idx, 4);
      const __m256 v = _mm256_fmadd_ps(
          w11, p11, _mm256_fmadd_ps(w01, p01, _mm256_fmadd_ps(w10, p10, _mm256_mul_ps(w00, p00))));
      const __m256 t = _mm256_loadu_ps(tvals[k] + j);
      // The weighted value serves both moments: wv sums to S1 and wv·v to S2.
      const __m256 wv = _mm256_mul_ps(wt, v);
      p[k] = _mm256_fmadd_ps(t, v, p[k]);
      s1[k] = _mm256_add_ps(s1[k], wv);
      s2[k] = _mm256_fmadd_ps(wv, v, s2[k]);
    }
  }
  const double total = tables.total_weight;
  double sum = 0.0;
  for (std::size_t k = 0; k < kept; ++k) {
    if (!present[k]) continue;
    const double P = sum_lanes(p[k]), S1 = sum_lanes(s1[k]), S2 = sum_lanes(s2[k]);
    const double mean = S1 / total;
    const double var = S2 - S1 * mean;
    if (var >= 1e-6) sum += (P - mean * tmpl.channel_sums[k]) / std::sqrt(var);
  }
  // Absent channels count in the divisor, as in the scalar form: two channels at 0.9 and one
  // missing give 0.6.
  return sum / static_cast<double>(kept);
}

}  // namespace orvane_core::patch::cluster_refine
