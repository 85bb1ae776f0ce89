#include "orvane_core/camera/distortion/ray_grid.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "orvane_core/camera/distortion/model_ops.hpp"
#include "orvane_core/camera/row_rule.hpp"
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
// enough (or we are already inside a pool task) that waking the pool costs more than it saves. Items are
// independent, so the values agree either way.
template <class F>
void for_rows(std::size_t count, std::uint64_t pixels, F&& item) {
  if (pixels <= row_rule::kSerialPixelLimit || orvane_core_base::numeric::in_pool_task()) {
    for (std::size_t j = 0; j < count; ++j) item(j);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t j = r.begin(); j != r.end(); ++j) item(j);
  });
}

template <class T>
void exact_rows(const Evaluator<T>& ev, std::uint32_t width, std::size_t rows, std::span<float> out) {
  for_rows(rows, std::uint64_t{width} * rows, [&](std::size_t j) {
    for (std::uint32_t i = 0; i < width; ++i)
      store(out, j * width + i, ev.at(static_cast<double>(i), static_cast<double>(j)));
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
