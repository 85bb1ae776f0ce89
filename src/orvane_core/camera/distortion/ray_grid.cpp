#include "orvane_core/camera/distortion/ray_grid.hpp"

#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "orvane_core/camera/distortion/model_ops.hpp"
#include "orvane_core/camera/row_rule.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::distortion::ray_grid {

namespace {

using M = intrinsics::CameraModel;
using Pixel = std::array<float, 2>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

bool is_finite(const Pixel& p) { return std::isfinite(p[0]) && std::isfinite(p[1]); }

// The model, its focal lengths and the grid's rays, resolved once per grid.
template <class T>
struct Evaluator {
  const T& model;
  intrinsics::FocalPrincipal k;
  double image_w, image_h;
  Vec3 o, sx, sy;

  Pixel at(double i, double j) const {
    const Vec3 ray{o[0] + i * sx[0] + j * sy[0], o[1] + i * sx[1] + j * sy[1], o[2] + i * sx[2] + j * sy[2]};
    const auto d = ops::distort_ray(model, ray);
    if (!d) return {kNaN, kNaN};
    const double u = k.cx + k.fx * (*d)[0], v = k.cy + k.fy * (*d)[1];
    if (!(u >= 0.0 && u < image_w && v >= 0.0 && v < image_h)) return {kNaN, kNaN};
    return {static_cast<float>(u), static_cast<float>(v)};
  }
};

void store(std::span<float> out, std::size_t index, const Pixel& p) {
  out[2 * index] = p[0];
  out[2 * index + 1] = p[1];
}

// Items 0..count-1 through item(j), covering `pixels` pixels in all: on the pool unless the grid is small
// enough (or the pool cannot run it on more than one thread) that waking the pool costs more than it
// saves. Items are independent, so the values agree either way.
template <class F>
void for_rows(std::size_t count, std::uint64_t pixels, F&& item) {
  if (pixels <= row_rule::kSerialPixelLimit || !row_rule::pool_parallel()) {
    for (std::size_t j = 0; j < count; ++j) item(j);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t j = r.begin(); j != r.end(); ++j) item(j);
  });
}

template <class T>
constexpr bool kUndistorted = std::is_same_v<T, M::Pinhole> || std::is_same_v<T, M::SimplePinhole>;

// Row j of an undistorted grid four pixels at a time, with Evaluator::at's operations in its order (no
// fused multiply-adds), so every value has the scalar bits; returns the first column left to it (the
// width, or 0 for a row narrower than four).
template <class T>
__attribute__((target("avx2"))) std::uint32_t undistorted_row_avx2(const Evaluator<T>& ev, std::uint32_t width,
                                                                    std::size_t j, float* out) {
  const __m256d jd = _mm256_set1_pd(static_cast<double>(j));
  __m256d base[3], step[3];
  for (int c = 0; c < 3; ++c) {
    base[c] = _mm256_set1_pd(ev.o[c]);
    step[c] = _mm256_set1_pd(ev.sx[c]);
  }
  const __m256d row[3] = {_mm256_mul_pd(jd, _mm256_set1_pd(ev.sy[0])), _mm256_mul_pd(jd, _mm256_set1_pd(ev.sy[1])),
                          _mm256_mul_pd(jd, _mm256_set1_pd(ev.sy[2]))};
  const __m256d sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd();
  const __m256d fx = _mm256_set1_pd(ev.k.fx), fy = _mm256_set1_pd(ev.k.fy);
  const __m256d cx = _mm256_set1_pd(ev.k.cx), cy = _mm256_set1_pd(ev.k.cy);
  const __m256d w = _mm256_set1_pd(ev.image_w), h = _mm256_set1_pd(ev.image_h);
  const __m128 nan = _mm_set1_ps(kNaN);
  // The columns as doubles, stepped by 4 (exact: whole numbers far below 2^53). A row not a whole number
  // of fours ends with a group overlapping the one before, whose pixels it writes again unchanged.
  if (width < 4) return 0;
  const std::uint32_t last = width - 4;
  __m256d id = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
  const __m256d four = _mm256_set1_pd(4.0);
  for (std::uint32_t i = 0;;) {
    const __m256d x = _mm256_add_pd(_mm256_add_pd(base[0], _mm256_mul_pd(id, step[0])), row[0]);
    const __m256d y = _mm256_add_pd(_mm256_add_pd(base[1], _mm256_mul_pd(id, step[1])), row[1]);
    const __m256d z = _mm256_add_pd(_mm256_add_pd(base[2], _mm256_mul_pd(id, step[2])), row[2]);
    const __m256d nz = _mm256_xor_pd(z, sign);
    const __m256d u = _mm256_add_pd(cx, _mm256_mul_pd(fx, _mm256_div_pd(x, nz)));
    const __m256d v = _mm256_add_pd(cy, _mm256_mul_pd(fy, _mm256_div_pd(_mm256_xor_pd(y, sign), nz)));
    // z ≥ 0 is behind the camera; a NaN anywhere fails the bounds as it does in the scalar test.
    __m256d ok = _mm256_cmp_pd(z, zero, _CMP_LT_OQ);
    ok = _mm256_and_pd(ok, _mm256_cmp_pd(u, zero, _CMP_GE_OQ));
    ok = _mm256_and_pd(ok, _mm256_cmp_pd(u, w, _CMP_LT_OQ));
    ok = _mm256_and_pd(ok, _mm256_cmp_pd(v, zero, _CMP_GE_OQ));
    ok = _mm256_and_pd(ok, _mm256_cmp_pd(v, h, _CMP_LT_OQ));
    // The four 64-bit lane masks as four 32-bit ones.
    const __m128 sel = _mm256_castps256_ps128(
        _mm256_permutevar8x32_ps(_mm256_castpd_ps(ok), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
    const __m128 uf = _mm_blendv_ps(nan, _mm256_cvtpd_ps(u), sel);
    const __m128 vf = _mm_blendv_ps(nan, _mm256_cvtpd_ps(v), sel);
    _mm_storeu_ps(out + 2 * std::size_t{i}, _mm_unpacklo_ps(uf, vf));
    _mm_storeu_ps(out + 2 * std::size_t{i} + 4, _mm_unpackhi_ps(uf, vf));
    if (i == last) return width;
    i += 4;
    id = _mm256_add_pd(id, four);
    if (i > last) {
      i = last;
      id = _mm256_setr_pd(i, i + 1.0, i + 2.0, i + 3.0);
    }
  }
}

template <class T>
void exact_rows(const Evaluator<T>& ev, std::uint32_t width, std::size_t rows, std::span<float> out) {
  const bool lanes = kUndistorted<T> && orvane_core_base::numeric::use_avx2_fma();
  for_rows(rows, std::uint64_t{width} * rows, [&](std::size_t j) {
    std::uint32_t i = 0;
    if constexpr (kUndistorted<T>)
      if (lanes) i = undistorted_row_avx2(ev, width, j, out.data() + 2 * (j * width));
    for (; i < width; ++i) store(out, j * width + i, ev.at(static_cast<double>(i), static_cast<double>(j)));
  });
}

// Bilinear blend of four node values at fractions (s along columns, t along rows), in 32-bit.
Pixel blend(const Pixel& p00, const Pixel& p10, const Pixel& p01, const Pixel& p11, float s, float t) {
  Pixel out{};
  for (int c = 0; c < 2; ++c) {
    const float top = p00[c] + s * (p10[c] - p00[c]);
    const float bottom = p01[c] + s * (p11[c] - p01[c]);
    out[c] = top + t * (bottom - top);
  }
  return out;
}

template <class T>
void interpolated(const Evaluator<T>& ev, std::uint32_t width, std::uint32_t height, std::span<float> out) {
  const std::uint32_t kx = (width - 1 + kNodeSpacing - 1) / kNodeSpacing;
  const std::uint32_t ky = (height - 1 + kNodeSpacing - 1) / kNodeSpacing;
  auto node_x = [&](std::uint32_t k) { return std::min(kNodeSpacing * k, width - 1); };
  auto node_y = [&](std::uint32_t l) { return std::min(kNodeSpacing * l, height - 1); };
  const std::size_t stride = std::size_t{kx} + 1;
  std::vector<Pixel> nodes(stride * (std::size_t{ky} + 1));
  for_rows(std::size_t{ky} + 1, std::uint64_t{width} * height, [&](std::size_t l) {
    for (std::uint32_t k = 0; k <= kx; ++k)
      nodes[l * stride + k] = ev.at(node_x(k), node_y(static_cast<std::uint32_t>(l)));
  });

  for_rows(ky, std::uint64_t{width} * height, [&](std::size_t band) {
    const auto l = static_cast<std::uint32_t>(band);
    const std::uint32_t y0 = node_y(l), y1 = node_y(l + 1);
    const std::uint32_t j_end = l + 1 == ky ? y1 + 1 : y1;
    for (std::uint32_t k = 0; k < kx; ++k) {
      const std::uint32_t x0 = node_x(k), x1 = node_x(k + 1);
      const std::uint32_t i_end = k + 1 == kx ? x1 + 1 : x1;
      const Pixel& p00 = nodes[l * stride + k];
      const Pixel& p10 = nodes[l * stride + k + 1];
      const Pixel& p01 = nodes[(l + 1) * stride + k];
      const Pixel& p11 = nodes[(l + 1) * stride + k + 1];

      bool smooth = is_finite(p00) && is_finite(p10) && is_finite(p01) && is_finite(p11);
      // (row fraction, column fraction): centre, then the middles of the left, right, top, bottom edges.
      static constexpr std::array<std::array<double, 2>, 5> tests{
          {{0.5, 0.5}, {0.5, 0}, {0.5, 1}, {0, 0.5}, {1, 0.5}}};
      for (std::size_t q = 0; smooth && q < tests.size(); ++q) {
        const double rf = tests[q][0], cf = tests[q][1];
        const Pixel e = ev.at(x0 + cf * (x1 - x0), y0 + rf * (y1 - y0));
        const Pixel b = blend(p00, p10, p01, p11, static_cast<float>(cf), static_cast<float>(rf));
        const float du = e[0] - b[0], dv = e[1] - b[1];
        smooth = is_finite(e) && std::sqrt(du * du + dv * dv) <= kInterpolationTolerancePx;
      }

      const float inv_w = 1.0f / static_cast<float>(x1 - x0), inv_h = 1.0f / static_cast<float>(y1 - y0);
      for (std::uint32_t j = y0; j < j_end; ++j)
        for (std::uint32_t i = x0; i < i_end; ++i) {
          const std::size_t index = std::size_t{j} * width + i;
          if (smooth) {
            const float s = static_cast<float>(i - x0) * inv_w, t = static_cast<float>(j - y0) * inv_h;
            store(out, index, blend(p00, p10, p01, p11, s, t));
          } else {
            store(out, index, ev.at(i, j));
          }
        }
    }
  });
}

template <class T>
constexpr bool kInterpolable = !distortion::ops::kPerspective<T>;

}  // namespace

void ray_to_pixel_grid(const CameraIntrinsics& camera, const Vec3& origin, const Vec3& step_x,
                       const Vec3& step_y, std::uint32_t width, std::uint32_t height, std::span<float> out) {
  std::visit(
      [&](const auto& m) {
        using T = std::remove_cvref_t<decltype(m)>;
        const Evaluator<T> ev{m,
                              ops::focal_principal(m),
                              static_cast<double>(camera.width),
                              static_cast<double>(camera.height),
                              origin,
                              step_x,
                              step_y};
        const std::size_t points = std::size_t{width} * height;
        if (kInterpolable<T> && width >= 16 && height >= 16 && out.size() / 2 >= points) {
          interpolated(ev, width, height, out);
          return;
        }
        ORVANE_CHECK(width != 0, "chunk size must be non-zero");
        exact_rows(ev, width, std::min<std::size_t>(height, out.size() / (2 * std::size_t{width})), out);
      },
      camera.model.value);
}

}  // namespace orvane_core::camera::distortion::ray_grid
