#include "orvane_core/patch/self_similarity/kernels.hpp"

#include <immintrin.h>

#include <algorithm>

#include <fmt/format.h>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"

namespace orvane_core::patch::self_similarity {

using orvane_core_base::numeric::add_fits;
using orvane_core_base::numeric::mul_fits;

void check_bounds(std::size_t plane_len, std::size_t stride, const TemplateRect& t, std::size_t r,
                  std::size_t out_len) {
  if (t.w == 0 || t.h == 0)
    ::orvane::contract_violation(fmt::format("cross_sums: empty template {}×{}", t.w, t.h).c_str());
  if (t.x0 < r || t.y0 < r)
    ::orvane::contract_violation(
        fmt::format("cross_sums: the template at ({}, {}) has less than {} px of plane above or left of it", t.x0,
                    t.y0, r)
            .c_str());
  // Every term is computed without wrapping; an extent that does not fit in a size reads past any plane.
  std::size_t right = 0, lane_end = 0, shift_end = 0, rows = 0, needed = 0;
  const bool fits = add_fits(t.x0, t.w, right) && add_fits(right, 6, lane_end) && add_fits(right, r, shift_end) &&
                    add_fits(t.y0, t.h, rows) && add_fits(rows, r, rows) && mul_fits(stride, rows, needed);
  // x0 ≥ r, so x0 + w + 6 − r does not wrap.
  if (!fits || std::max(lane_end - r, shift_end - 1) >= stride || plane_len < needed)
    ::orvane::contract_violation(
        fmt::format("cross_sums: the template {}×{} at ({}, {}) with r = {} reads past the plane (stride {}, {} values)",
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
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k * k), 0.0f);
  const float* p = plane.data();
  for (std::size_t y = t.y0; y < t.y0 + t.h; ++y) {
    for (std::size_t x = t.x0; x < t.x0 + t.w; ++x) {
      const float v = p[y * stride + x];
      for (std::size_t row = 0; row < k; ++row) {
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
template <std::size_t K>
void cross_sums_avx2(std::span<const float> plane, std::size_t stride,
                                                          const TemplateRect& t, std::span<float> out) {
  static_assert(K % 2 == 1 && K <= 7);
  constexpr std::size_t r = K / 2;
  __m256 acc[K];
  for (std::size_t k = 0; k < K; ++k) acc[k] = _mm256_setzero_ps();
  const float* p = plane.data();
  for (std::size_t y = t.y0; y < t.y0 + t.h; ++y) {
    const float* row = p + y * stride;
    for (std::size_t x = t.x0; x < t.x0 + t.w; ++x) {
      const __m256 v = _mm256_broadcast_ss(row + x);
      const float* base = p + (y - r) * stride + (x - r);
      for (std::size_t k = 0; k < K; ++k) acc[k] = _mm256_fmadd_ps(v, _mm256_loadu_ps(base + k * stride), acc[k]);
    }
  }
  alignas(32) float lanes[8];
  for (std::size_t k = 0; k < K; ++k) {
    _mm256_store_ps(lanes, acc[k]);
    for (std::size_t l = 0; l < K; ++l) out[k * K + l] = lanes[l];
  }
}

template void cross_sums_avx2<1>(std::span<const float>, std::size_t, const TemplateRect&, std::span<float>);
template void cross_sums_avx2<3>(std::span<const float>, std::size_t, const TemplateRect&, std::span<float>);
template void cross_sums_avx2<5>(std::span<const float>, std::size_t, const TemplateRect&, std::span<float>);
template void cross_sums_avx2<7>(std::span<const float>, std::size_t, const TemplateRect&, std::span<float>);
#pragma GCC pop_options

}  // namespace orvane_core::patch::self_similarity
