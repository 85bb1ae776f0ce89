#pragma once

#include <cstddef>
#include <span>

// Cross sums of a single-precision plane with itself: for every shift (dx, dy) with |dx|, |dy| ≤ r, the
// sum over a template of plane(x, y)·plane(x + dx, y + dy), at output (dy + r)·(2r + 1) + (dx + r). The
// caller pads the plane so that every sample read exists.
namespace orvane_core::patch::self_similarity {

// A rectangle of a plane or tile: left column, top row, width, height.
struct TemplateRect {
  std::size_t x0 = 0;
  std::size_t y0 = 0;
  std::size_t w = 0;
  std::size_t h = 0;
};

// Returns when the template is non-empty, has r samples of plane above and left of it, every read (the
// eight-lane reads too: max(7 − r, r) columns right of the template) stays inside the plane, and the
// output holds (2r + 1)² values; a contract break with its sentence otherwise.
void check_bounds(std::size_t plane_len, std::size_t stride, const TemplateRect& t, std::size_t r,
                  std::size_t out_len);

// The (2r + 1)² cross sums in single precision, products and sums not fused, for any r. Checks the bounds
// itself.
void cross_sums_scalar(std::span<const float> plane, std::size_t stride, const TemplateRect& t, std::size_t r,
                       std::span<float> out);

// The same for K = 2r + 1 in {1, 3, 5, 7}, one eight-lane fused accumulator per shifted row. The caller
// runs check_bounds first, and only on a processor with AVX2 and FMA.
template <std::size_t K>
void cross_sums_avx2(std::span<const float> plane, std::size_t stride, const TemplateRect& t,
                     std::span<float> out);

extern template void cross_sums_avx2<1>(std::span<const float>, std::size_t, const TemplateRect&,
                                        std::span<float>);
extern template void cross_sums_avx2<3>(std::span<const float>, std::size_t, const TemplateRect&,
                                        std::span<float>);
extern template void cross_sums_avx2<5>(std::span<const float>, std::size_t, const TemplateRect&,
                                        std::span<float>);
extern template void cross_sums_avx2<7>(std::span<const float>, std::size_t, const TemplateRect&,
                                        std::span<float>);

}  // namespace orvane_core::patch::self_similarity
