#include "orvane_core/patch/keypoint_localize/mip_render.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::keypoint_localize::mip_render {

using camera::image::ImageU8;
using camera::warp_map::WarpMap;

namespace {

constexpr std::uint8_t kNoSource = 255;

// The same single-precision sums and double-precision root as the map's decomposition: the major
// singular value of the Jacobian (a, b; c, d).
inline float major_of(float a, float b, float c, float d) {
  const double f = static_cast<float>(a * a + b * b + c * c + d * d);
  const double dd = static_cast<float>(a * a + b * b - c * c - d * d);
  const double g = static_cast<float>(b * d + a * c);
  const double e = std::sqrt(4.0 * g * g + dd * dd);
  return static_cast<float>(std::sqrt(std::max(0.0, (f + e) / 2.0)));
}

inline std::uint8_t level_of(float major, std::size_t levels) {
  const float l = std::round(std::log2(std::max(major, 1.0f)));
  return static_cast<std::uint8_t>(l >= static_cast<float>(levels - 1) ? levels - 1 : static_cast<std::size_t>(l));
}

inline std::int32_t saturating_floor(float v) {
  const float f = std::floor(v);
  if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (f < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

inline std::int32_t saturating_next(std::int32_t v) {
  return v == std::numeric_limits<std::int32_t>::max() ? v : v + 1;
}

// v + 0.5 clamped to [0, 255] and truncated; NaN gives 0.
inline std::uint8_t to_byte(float v) {
  float t = v + 0.5f;
  t = t > 0.0f ? t : 0.0f;
  t = t < 255.0f ? t : 255.0f;
  return static_cast<std::uint8_t>(static_cast<int>(t));
}

}  // namespace

bool usable(const WarpMap& map) { return map.width() >= 2 && map.height() >= 2 && !map.wrap_period(); }

void levels_into(const WarpMap& map, std::size_t levels, std::span<std::uint8_t> out) {
  const std::uint32_t w = map.width(), h = map.height();
  ORVANE_CHECK(usable(map) && levels > 0 && levels < kNoSource && out.size() >= std::size_t{w} * h,
               "mip_render: the map or the level buffer does not fit");
  const float* xy = map.coordinates().data();
  auto at = [&](std::uint32_t x, std::uint32_t y) { return xy + 2 * (std::size_t{y} * w + x); };
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t above = y == 0 ? 0 : (y == h - 1 ? h - 2 : y - 1);
    const std::uint32_t below = y == 0 ? 1 : (y == h - 1 ? h - 1 : y + 1);
    const float div_y = (y == 0 || y == h - 1) ? 1.0f : 2.0f;
    std::uint8_t* row = out.data() + std::size_t{y} * w;
    for (std::uint32_t x = 0; x < w; ++x) {
      const float* p = at(x, y);
      if (std::isnan(p[0]) || std::isnan(p[1])) {
        row[x] = kNoSource;
        continue;
      }
      const std::uint32_t left = x == 0 ? 0 : (x == w - 1 ? w - 2 : x - 1);
      const std::uint32_t right = x == 0 ? 1 : (x == w - 1 ? w - 1 : x + 1);
      const float div_x = (x == 0 || x == w - 1) ? 1.0f : 2.0f;
      const float* l = at(left, y);
      const float* r = at(right, y);
      const float* u = at(x, above);
      const float* b = at(x, below);
      float major = 1.0f;  // the identity Jacobian where a neighbour has no source
      if (!(std::isnan(l[0]) || std::isnan(l[1]) || std::isnan(r[0]) || std::isnan(r[1]) || std::isnan(u[0]) ||
            std::isnan(u[1]) || std::isnan(b[0]) || std::isnan(b[1])))
        major = major_of((r[0] - l[0]) / div_x, (b[0] - u[0]) / div_y, (r[1] - l[1]) / div_x,
                         (b[1] - u[1]) / div_y);
      else
        major = major_of(1.0f, 0.0f, 0.0f, 1.0f);
      row[x] = level_of(major, levels);
    }
  }
}

std::uint64_t sample_into(const camera::image::ImageU8Pyramid& pyramid, const WarpMap& map,
                          std::span<const std::uint8_t> levels, std::span<std::uint8_t> out) {
  const std::uint32_t w = map.width(), h = map.height();
  const std::size_t c = pyramid[0].channels();
  ORVANE_CHECK(levels.size() >= std::size_t{w} * h && out.size() >= std::size_t{w} * h * c,
               "mip_render: the level or output buffer is shorter than the map");
  std::array<float, kNoSource> scale{};
  for (std::size_t k = 0; k < pyramid.size() && k < kNoSource; ++k)
    scale[k] = std::ldexp(1.0f, -static_cast<int>(k));
  const float* xy = map.coordinates().data();
  std::uint64_t sampled = 0;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    const std::uint8_t level = levels[i];
    if (level == kNoSource) continue;
    const float x = xy[2 * i], y = xy[2 * i + 1];
    if (std::isnan(y)) continue;
    const ImageU8& img = pyramid[level];
    if (img.width() == 0 || img.height() == 0) continue;
    const float s = scale[level];
    const float fx = x * s - 0.5f, fy = y * s - 0.5f;
    const std::int32_t x0 = saturating_floor(fx), y0 = saturating_floor(fy);
    const std::int32_t x1 = saturating_next(x0), y1 = saturating_next(y0);
    const auto wmax = static_cast<std::int32_t>(std::min<std::uint32_t>(img.width() - 1, INT32_MAX));
    const auto hmax = static_cast<std::int32_t>(std::min<std::uint32_t>(img.height() - 1, INT32_MAX));
    const std::size_t cx0 = static_cast<std::size_t>(std::clamp(x0, 0, wmax));
    const std::size_t cx1 = static_cast<std::size_t>(std::clamp(x1, 0, wmax));
    const std::size_t cy0 = static_cast<std::size_t>(std::clamp(y0, 0, hmax));
    const std::size_t cy1 = static_cast<std::size_t>(std::clamp(y1, 0, hmax));
    const std::size_t iw = img.width();
    const float tx = fx - static_cast<float>(x0), ty = fy - static_cast<float>(y0);
    const float wtl = (1.0f - tx) * (1.0f - ty), wtr = tx * (1.0f - ty), wbl = (1.0f - tx) * ty, wbr = tx * ty;
    const std::uint8_t* p = img.bytes().data();
    const std::uint8_t* tl = p + (cy0 * iw + cx0) * c;
    const std::uint8_t* tr = p + (cy0 * iw + cx1) * c;
    const std::uint8_t* bl = p + (cy1 * iw + cx0) * c;
    const std::uint8_t* br = p + (cy1 * iw + cx1) * c;
    std::uint8_t* o = out.data() + i * c;
    for (std::size_t k = 0; k < c; ++k)
      o[k] = to_byte(((wtl * static_cast<float>(tl[k]) + wtr * static_cast<float>(tr[k])) +
                      wbl * static_cast<float>(bl[k])) +
                     wbr * static_cast<float>(br[k]));
    ++sampled;
  }
  return sampled;
}

}  // namespace orvane_core::patch::keypoint_localize::mip_render
