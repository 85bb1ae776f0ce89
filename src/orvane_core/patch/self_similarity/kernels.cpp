/*
 * Sums products of a template's samples with their shifted partners, in a scalar loop for any r
 * and in an AVX2/FMA kernel for four fixed sizes. Both fill the output one row of shifts after
 * another, dy outermost, and overwrite what it held. All pointer arithmetic rests on check_bounds:
 * the scalar loop calls it first, while the vector kernel relies on its caller having done so. The
 * two agree only up to rounding.
 */
#include "orvane_core/patch/self_similarity/kernels.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"

namespace orvane_core::patch::self_similarity {

using orvane_core_base::numeric::add_fits;
using orvane_core_base::numeric::mul_fits;

void check_bounds(std::size_t plane_len, std::size_t stride, const TemplateRect& t, std::size_t r,
                  std::size_t out_len) {
  // The order of the checks matters: w ≥ 1 here and x0 ≥ r next are what keep shift_end − 1 and
  // lane_end − r from wrapping below.
  if (t.w == 0 || t.h == 0)
    ::orvane::contract_violation(fmt::format("cross_sums: empty template {}×{}", t.w, t.h).c_str());
  if (t.x0 < r || t.y0 < r)
    ::orvane::contract_violation(
        fmt::format("cross_sums: the template at ({}, {}) has less than {} px of plane above or left of it",
                    t.x0, t.y0, r)
            .c_str());
  // Every term is computed without wrapping; an extent that does not fit in a size reads past any plane.
  std::size_t right = 0, lane_end = 0, shift_end = 0, rows = 0, needed = 0;
  // The last template column, x0 + w − 1, loads eight lanes from r columns to its left, so they
  // end at lane_end − r; its furthest shift ends at shift_end − 1. With x0 = 1, w = 4, r = 1 these
  // are columns 10 and 5, so the stride must be at least 11. Rows count in full, the last one too.
  const bool fits = add_fits(t.x0, t.w, right) && add_fits(right, 6, lane_end) &&
                    add_fits(right, r, shift_end) && add_fits(t.y0, t.h, rows) && add_fits(rows, r, rows) &&
                    mul_fits(stride, rows, needed);
  // x0 ≥ r, so x0 + w + 6 − r does not wrap.
  if (!fits || std::max(lane_end - r, shift_end - 1) >= stride || plane_len < needed)
    ::orvane::contract_violation(fmt::format("cross_sums: the template {}×{} at ({}, {}) with r = {} reads "
                                             "past the plane (stride {}, {} values)",
                                             t.w, t.h, t.x0, t.y0, r, stride, plane_len)
                                     .c_str());
  std::size_t k = 0, shifts = 0;
  if (!add_fits(r, r, k) || !add_fits(k, 1, k) || !mul_fits(k, k, shifts) || out_len < shifts)
    ::orvane::contract_violation("cross_sums: output shorter than (2r + 1)²");
}

void cross_sums_scalar(std::span<const float> plane, std::size_t stride, const TemplateRect& t, std::size_t r,
                       std::span<float> out) {
  check_bounds(plane.size(), stride, t, r, out.size());
  const std::size_t k = 2 * r + 1;
  // Only the first k² values are cleared and summed; a longer output keeps its tail.
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k * k), 0.0f);
  const float* p = plane.data();
  for (std::size_t y = t.y0; y < t.y0 + t.h; ++y) {
    for (std::size_t x = t.x0; x < t.x0 + t.w; ++x) {
      const float v = p[y * stride + x];
      for (std::size_t row = 0; row < k; ++row) {
        // Adding row before subtracting r keeps the unsigned row index from going below zero, as y
        // ≥ r.
        const float* shifted = p + (y + row - r) * stride + (x - r);
        float* o = out.data() + row * k;
        for (std::size_t col = 0; col < k; ++col) {
          const float prod = v * shifted[col];
          o[col] = o[col] + prod;
        }
      }
    }
  }
}

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace {

// Lanes 0 … K − 1 of one accumulator into its row of the output, by a masked store: going through a
// lane buffer makes the compiler keep the accumulators in memory for the whole kernel.
template <std::size_t K>
inline void store_row(__m256 acc, float* out) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // For K = 3 lanes 0 to 2 are stored and 3 to 7 are left alone. A full store of the last row, at
  // offset 6, would write up to index 13 of a nine-value output.
  const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(K)), lanes);
  _mm256_maskstore_ps(out, mask, acc);
}

}  // namespace

template <std::size_t K>
void cross_sums_avx2(std::span<const float> plane, std::size_t stride, const TemplateRect& t,
                     std::span<float> out) {
  // A row of K shifts has to fit in the eight lanes of one register, and an odd K puts the zero
  // shift in its middle.
  static_assert(K % 2 == 1 && K <= 7);
  constexpr std::size_t r = K / 2;
  // One named accumulator per shifted row, so that all of them stay in registers across the template.
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0;
  const float* p = plane.data();
  // The accumulators stay in single precision for the whole template. dense_sums passes at most
  // eight rows per call and adds the results up in double precision.
  for (std::size_t y = t.y0; y < t.y0 + t.h; ++y) {
    const float* row = p + y * stride;
    const float* base = p + (y - r) * stride - r;
    for (std::size_t x = t.x0; x < t.x0 + t.w; ++x) {
      const __m256 v = _mm256_broadcast_ss(row + x);
      // b is the partner at shift (−r, −r): b + j · stride holds dy = j − r, and lane i of a load
      // holds dx = i − r.
      const float* b = base + x;
      a0 = _mm256_fmadd_ps(v, _mm256_loadu_ps(b), a0);
      if constexpr (K > 1) {
        a1 = _mm256_fmadd_ps(v, _mm256_loadu_ps(b + stride), a1);
        a2 = _mm256_fmadd_ps(v, _mm256_loadu_ps(b + 2 * stride), a2);
      }
      if constexpr (K > 3) {
        a3 = _mm256_fmadd_ps(v, _mm256_loadu_ps(b + 3 * stride), a3);
        a4 = _mm256_fmadd_ps(v, _mm256_loadu_ps(b + 4 * stride), a4);
      }
      if constexpr (K > 5) {
        a5 = _mm256_fmadd_ps(v, _mm256_loadu_ps(b + 5 * stride), a5);
        a6 = _mm256_fmadd_ps(v, _mm256_loadu_ps(b + 6 * stride), a6);
      }
    }
  }
  float* o = out.data();
  store_row<K>(a0, o);
  if constexpr (K > 1) {
    store_row<K>(a1, o + K);
    store_row<K>(a2, o + 2 * K);
  }
  if constexpr (K > 3) {
    store_row<K>(a3, o + 3 * K);
    store_row<K>(a4, o + 4 * K);
  }
  if constexpr (K > 5) {
    store_row<K>(a5, o + 5 * K);
    store_row<K>(a6, o + 6 * K);
  }
}

// The template's body is visible in this source alone, so a further K needs an instantiation here
// and its extern declaration in the header.
template void cross_sums_avx2<1>(std::span<const float>, std::size_t, const TemplateRect&, std::span<float>);
template void cross_sums_avx2<3>(std::span<const float>, std::size_t, const TemplateRect&, std::span<float>);
template void cross_sums_avx2<5>(std::span<const float>, std::size_t, const TemplateRect&, std::span<float>);
template void cross_sums_avx2<7>(std::span<const float>, std::size_t, const TemplateRect&, std::span<float>);
#pragma GCC pop_options

}  // namespace orvane_core::patch::self_similarity
