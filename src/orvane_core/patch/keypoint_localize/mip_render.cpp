/*
 * Renders a warped patch from an image pyramid in two passes that share a per-pixel level buffer.
 * The first pass, levels_into, differentiates the warp map, takes the major singular value of the
 * Jacobian at each pixel and stores its rounded log2 as a pyramid level, with kNoSource where the
 * map has no coordinate. The second, sample_into, reads each pixel bilinearly from the level
 * chosen for it. The level pass has to run first on the same map, because sampling recognises
 * pixels without a source by their level alone.
 */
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

// Also the length of the level table in sample_into, so every other byte value is a valid index
// into it.
constexpr std::uint8_t kNoSource = 255;

// The same single-precision sums and double-precision root as the map's decomposition: the major
// singular value of the Jacobian (a, b; c, d).
inline float major_of(float a, float b, float c, float d) {
  // For (2, 0; 0, 1): f = 5, dd = 3, g = 0, e = 3, and the root of (5 + 3) / 2 is 2, the stretch
  // along x.
  const double f = static_cast<float>(a * a + b * b + c * c + d * d);
  const double dd = static_cast<float>(a * a + b * b - c * c - d * d);
  const double g = static_cast<float>(b * d + a * c);
  const double e = std::sqrt(4.0 * g * g + dd * dd);
  return static_cast<float>(std::sqrt(std::max(0.0, (f + e) / 2.0)));
}

inline std::uint8_t level_of(float major, std::size_t levels) {
  // Magnification (major below 1) is raised to 1 and so gives level 0. A major of 3 has log2 1.58
  // and gives level 2; with only two levels it is capped at 1. The cap is compared in float, so an
  // infinite value is not cast to an integer.
  const float l = std::round(std::log2(std::max(major, 1.0f)));
  return static_cast<std::uint8_t>(l >= static_cast<float>(levels - 1) ? levels - 1 : static_cast<std::size_t>(l));
}

// floor to a 32-bit integer, saturating, NaN giving 0: a truncation stepped down below negative
// fractions, which stays inline where floorf is a library call.
inline std::int32_t saturating_floor(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  std::int32_t t = static_cast<std::int32_t>(v);
  // -1.25 truncates to -1 and steps down to -2. The lowest bound converts exactly, so the
  // decrement cannot overflow.
  if (static_cast<float>(t) > v) --t;
  return t;
}

// The right or lower neighbour of a floored index; a saturated floor stays put, since adding 1
// would overflow a signed integer.
inline std::int32_t saturating_next(std::int32_t v) {
  return v == std::numeric_limits<std::int32_t>::max() ? v : v + 1;
}

// v + 0.5 clamped to [0, 255] and truncated; NaN gives 0.
inline std::uint8_t to_byte(float v) {
  float t = v + 0.5f;
  // The order of the operands matters: a NaN fails the comparison and takes the 0 branch.
  t = t > 0.0f ? t : 0.0f;
  t = t < 255.0f ? t : 255.0f;
  return static_cast<std::uint8_t>(static_cast<int>(t));
}

}  // namespace

// The differences in levels_into need a second column and row: with a width of 1, x = 0 would read
// a right neighbour outside its row.
bool usable(const WarpMap& map) { return map.width() >= 2 && map.height() >= 2 && !map.wrap_period(); }

void levels_into(const WarpMap& map, std::size_t levels, std::span<std::uint8_t> out) {
  const std::uint32_t w = map.width(), h = map.height();
  ORVANE_CHECK(usable(map) && levels > 0 && levels < kNoSource && out.size() >= std::size_t{w} * h,
               "mip_render: the map or the level buffer does not fit");
  const float* xy = map.coordinates().data();
  auto at = [&](std::uint32_t x, std::uint32_t y) { return xy + 2 * (std::size_t{y} * w + x); };
  for (std::uint32_t y = 0; y < h; ++y) {
    // One-sided differences on the border, central ones inside. With h = 5, row 0 uses rows 0 and
    // 1 over 1, row 2 uses rows 1 and 3 over 2, and row 4 uses rows 3 and 4 over 1. Columns follow
    // the same scheme.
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

namespace {

// What one pixel's bilinear read needs of its level, looked up once per tile instead of per pixel.
struct Level {
  const std::uint8_t* bytes = nullptr;
  std::size_t width = 0;
  // Last valid column and row, signed because they clamp corner indices that may be negative.
  std::int32_t wmax = 0, hmax = 0;
  float scale = 1.0f;
  bool has_pixels = false;
};

// A nonzero kChannels fixes the length of the channel loop at compile time; 0 takes the run-time
// count instead. The result is the number of pixels written.
template <std::size_t kChannels>
std::uint64_t sample_rows(const std::array<Level, kNoSource>& table, const float* xy, std::size_t pixels,
                          std::size_t channels, std::span<const std::uint8_t> levels, std::uint8_t* out) {
  const std::size_t c = kChannels == 0 ? channels : kChannels;
  std::uint64_t sampled = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t level = levels[i];
    // A skipped pixel leaves its output bytes as the caller filled them.
    if (level == kNoSource) continue;
    const Level& img = table[level];
    // Levels beyond the end of the pyramid land on default table entries and are skipped here as
    // well.
    if (!img.has_pixels) continue;
    // Pixel centres lie at half-integers. At level 1, x = 10.5 becomes 10.5 · 0.5 - 0.5 = 4.75:
    // columns 4 and 5 with tx = 0.75.
    const float fx = xy[2 * i] * img.scale - 0.5f, fy = xy[2 * i + 1] * img.scale - 0.5f;
    const std::int32_t x0 = saturating_floor(fx), y0 = saturating_floor(fy);
    const std::int32_t x1 = saturating_next(x0), y1 = saturating_next(y0);
    // Clamping the corners repeats the edge pixel: fx = -0.5 gives columns -1 and 0, both read as
    // 0. The fractions below use the unclamped floor, so the weights still sum to 1.
    const std::size_t cx0 = static_cast<std::size_t>(std::clamp(x0, 0, img.wmax));
    const std::size_t cx1 = static_cast<std::size_t>(std::clamp(x1, 0, img.wmax));
    const std::size_t cy0 = static_cast<std::size_t>(std::clamp(y0, 0, img.hmax));
    const std::size_t cy1 = static_cast<std::size_t>(std::clamp(y1, 0, img.hmax));
    const float tx = fx - static_cast<float>(x0), ty = fy - static_cast<float>(y0);
    const float wtl = (1.0f - tx) * (1.0f - ty), wtr = tx * (1.0f - ty), wbl = (1.0f - tx) * ty, wbr = tx * ty;
    const std::uint8_t* tl = img.bytes + (cy0 * img.width + cx0) * c;
    const std::uint8_t* tr = img.bytes + (cy0 * img.width + cx1) * c;
    const std::uint8_t* bl = img.bytes + (cy1 * img.width + cx0) * c;
    const std::uint8_t* br = img.bytes + (cy1 * img.width + cx1) * c;
    std::uint8_t* o = out + i * c;
    for (std::size_t k = 0; k < c; ++k)
      o[k] = to_byte(((wtl * static_cast<float>(tl[k]) + wtr * static_cast<float>(tr[k])) +
                      wbl * static_cast<float>(bl[k])) +
                     wbr * static_cast<float>(br[k]));
    ++sampled;
  }
  return sampled;
}

}  // namespace

std::uint64_t sample_into(const camera::image::ImageU8Pyramid& pyramid, const WarpMap& map,
                          std::span<const std::uint8_t> levels, std::span<std::uint8_t> out) {
  const std::uint32_t w = map.width(), h = map.height();
  // The channel count of level 0 is used as the pixel stride of every level, so all levels must
  // share it.
  const std::size_t c = pyramid[0].channels(), pixels = std::size_t{w} * h;
  ORVANE_CHECK(levels.size() >= pixels && out.size() >= pixels * c,
               "mip_render: the level or output buffer is shorter than the map");
  std::array<Level, kNoSource> table{};
  for (std::size_t k = 0; k < pyramid.size() && k < kNoSource; ++k) {
    const ImageU8& img = pyramid[k];
    Level& l = table[k];
    l.has_pixels = img.width() > 0 && img.height() > 0;
    if (!l.has_pixels) continue;
    l.bytes = img.bytes().data();
    l.width = img.width();
    l.wmax = static_cast<std::int32_t>(std::min<std::uint32_t>(img.width() - 1, INT32_MAX));
    l.hmax = static_cast<std::int32_t>(std::min<std::uint32_t>(img.height() - 1, INT32_MAX));
    l.scale = std::ldexp(1.0f, -static_cast<int>(k));
  }
  const float* xy = map.coordinates().data();
  switch (c) {
    case 1:
      return sample_rows<1>(table, xy, pixels, c, levels, out.data());
    case 3:
      return sample_rows<3>(table, xy, pixels, c, levels, out.data());
    default:
      return sample_rows<0>(table, xy, pixels, c, levels, out.data());
  }
}

}  // namespace orvane_core::patch::keypoint_localize::mip_render
