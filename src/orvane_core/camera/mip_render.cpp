#include "orvane_core/camera/mip_render.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "orvane_core/camera/remap.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/profiling/profiling.hpp"

namespace orvane_core::camera::mip_render {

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
  // log2 of at most 1.414 rounds to 0 (it stays below 0.4998), so level 0 needs no logarithm.
  if (major <= 1.414f) return 0;
  const float l = std::round(std::log2(std::max(major, 1.0f)));
  return static_cast<std::uint8_t>(l >= static_cast<float>(levels - 1) ? levels - 1
                                                                       : static_cast<std::size_t>(l));
}

// floor to a 32-bit integer, saturating, NaN giving 0: a truncation stepped down below negative
// fractions, which stays inline where floorf is a library call.
inline std::int32_t saturating_floor(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  std::int32_t t = static_cast<std::int32_t>(v);
  if (static_cast<float>(t) > v) --t;
  return t;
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

namespace {

// The Jacobian of pixel (x, y) as the map computes it (a usable map: no wrap): central differences inside,
// one-sided on the edges, the identity where a neighbour has no source.
inline std::array<float, 4> pixel_jacobian(const float* xy, std::uint32_t w, std::uint32_t h, std::uint32_t x,
                                           std::uint32_t y) {
  auto at = [&](std::uint32_t px, std::uint32_t py) { return xy + 2 * (std::size_t{py} * w + px); };
  const std::uint32_t above = y == 0 ? 0 : (y == h - 1 ? h - 2 : y - 1);
  const std::uint32_t below = y == 0 ? 1 : (y == h - 1 ? h - 1 : y + 1);
  const float div_y = (y == 0 || y == h - 1) ? 1.0f : 2.0f;
  const std::uint32_t left = x == 0 ? 0 : (x == w - 1 ? w - 2 : x - 1);
  const std::uint32_t right = x == 0 ? 1 : (x == w - 1 ? w - 1 : x + 1);
  const float div_x = (x == 0 || x == w - 1) ? 1.0f : 2.0f;
  const float* l = at(left, y);
  const float* r = at(right, y);
  const float* u = at(x, above);
  const float* b = at(x, below);
  if (std::isnan(l[0]) || std::isnan(l[1]) || std::isnan(r[0]) || std::isnan(r[1]) || std::isnan(u[0]) ||
      std::isnan(u[1]) || std::isnan(b[0]) || std::isnan(b[1]))
    return {1.0f, 0.0f, 0.0f, 1.0f};
  return {(r[0] - l[0]) / div_x, (b[0] - u[0]) / div_y, (r[1] - l[1]) / div_x, (b[1] - u[1]) / div_y};
}

// The level of pixel (x, y) as the map's decomposition and the remapper would pick it, and its Jacobian
// into `jac` (4 floats) when asked.
inline std::uint8_t pixel_level(const float* xy, std::uint32_t w, std::uint32_t h, std::uint32_t x,
                                std::uint32_t y, std::size_t levels, float* jac) {
  const std::array<float, 4> j = pixel_jacobian(xy, w, h, x, y);
  if (jac)
    for (int k = 0; k < 4; ++k) jac[k] = j[k];
  const float* p = xy + 2 * (std::size_t{y} * w + x);
  if (std::isnan(p[0]) || std::isnan(p[1])) return kNoSource;
  return level_of(major_of(j[0], j[1], j[2], j[3]), levels);
}

// The x and y of the four consecutive pixels starting at p (interleaved pairs).
__attribute__((target("avx2"))) inline void load_xy4(const float* p, __m128& x, __m128& y) {
  const __m128 lo = _mm_loadu_ps(p), hi = _mm_loadu_ps(p + 4);
  x = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
  y = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

// Where a group of four lies in its row: inside, or holding the first or the last column, whose
// horizontal differences are one-sided (the pixel itself as its own left or right neighbour, divided by 1).
enum class Edge { kInside, kFirst, kLast };

// Pixels x .. x + 3 of row y (with kFirst, x is 0; with kLast, x + 3 is the last column; else none of them
// is in the first or last column), whose vertical neighbours are rows `above` and `below` at distance
// `div_y` (2 inside, 1 on the first and last rows), four at a time with the scalar's operations (no
// contraction: AVX2 without FMA); false, with nothing written, when any of them or of their neighbours has
// no source, for the scalar to handle.
// With `jac`, the four pixels' Jacobians go there too (4 floats each, from pixel x on).
template <Edge kEdge>
__attribute__((target("avx2"), always_inline)) inline bool levels4(const float* xy, std::uint32_t w, std::uint32_t x,
                                             std::uint32_t y, std::uint32_t above, std::uint32_t below,
                                             float div_y, std::size_t levels, std::uint8_t* out, float* jac) {
  const float* row = xy + 2 * (std::size_t{y} * w);
  __m128 cx, cy, lx, ly, rx, ry, ux, uy, bx, by;
  load_xy4(row + 2 * x, cx, cy);
  if constexpr (kEdge == Edge::kFirst) {
    // Left neighbours 0, 0, 1, 2: the pixels' own values shifted up one place.
    lx = _mm_shuffle_ps(cx, cx, _MM_SHUFFLE(2, 1, 0, 0));
    ly = _mm_shuffle_ps(cy, cy, _MM_SHUFFLE(2, 1, 0, 0));
  } else {
    load_xy4(row + 2 * (x - 1), lx, ly);
  }
  if constexpr (kEdge == Edge::kLast) {
    // Right neighbours x + 1, x + 2, x + 3, x + 3.
    rx = _mm_shuffle_ps(cx, cx, _MM_SHUFFLE(3, 3, 2, 1));
    ry = _mm_shuffle_ps(cy, cy, _MM_SHUFFLE(3, 3, 2, 1));
  } else {
    load_xy4(row + 2 * (x + 1), rx, ry);
  }
  load_xy4(xy + 2 * (std::size_t{above} * w + x), ux, uy);
  load_xy4(xy + 2 * (std::size_t{below} * w + x), bx, by);
  // Dividing by 2 or 1 is exactly multiplying by 0.5 or 1, and much cheaper.
  const __m128 half = kEdge == Edge::kFirst  ? _mm_setr_ps(1.0f, 0.5f, 0.5f, 0.5f)
                      : kEdge == Edge::kLast ? _mm_setr_ps(0.5f, 0.5f, 0.5f, 1.0f)
                                             : _mm_set1_ps(0.5f);
  const __m128 vdiv = _mm_set1_ps(div_y == 2.0f ? 0.5f : 1.0f);
  const __m128 a = _mm_mul_ps(_mm_sub_ps(rx, lx), half), b = _mm_mul_ps(_mm_sub_ps(bx, ux), vdiv);
  const __m128 c = _mm_mul_ps(_mm_sub_ps(ry, ly), half), d = _mm_mul_ps(_mm_sub_ps(by, uy), vdiv);
  // Every input a number: the differences are then numbers or infinities, which the scalar also meets.
  __m128 bad = _mm_or_ps(_mm_cmpunord_ps(cx, cy), _mm_cmpunord_ps(lx, ly));
  bad = _mm_or_ps(bad, _mm_or_ps(_mm_cmpunord_ps(rx, ry), _mm_cmpunord_ps(ux, uy)));
  bad = _mm_or_ps(bad, _mm_cmpunord_ps(bx, by));
  if (_mm_movemask_ps(bad) != 0) return false;
  if (jac) {
    __m128 j0 = a, j1 = b, j2 = c, j3 = d;
    _MM_TRANSPOSE4_PS(j0, j1, j2, j3);
    _mm_storeu_ps(jac, j0);
    _mm_storeu_ps(jac + 4, j1);
    _mm_storeu_ps(jac + 8, j2);
    _mm_storeu_ps(jac + 12, j3);
  }
  const __m128 aa = _mm_mul_ps(a, a), bb = _mm_mul_ps(b, b), cc = _mm_mul_ps(c, c), dd2 = _mm_mul_ps(d, d);
  const __m256d f = _mm256_cvtps_pd(_mm_add_ps(_mm_add_ps(_mm_add_ps(aa, bb), cc), dd2));
  const __m256d dd = _mm256_cvtps_pd(_mm_sub_ps(_mm_sub_ps(_mm_add_ps(aa, bb), cc), dd2));
  const __m256d g = _mm256_cvtps_pd(_mm_add_ps(_mm_mul_ps(b, d), _mm_mul_ps(a, c)));
  const __m256d four = _mm256_set1_pd(4.0);
  const __m256d q = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(four, g), g), _mm256_mul_pd(dd, dd));
  // Level 0 for all four without a square root: f < 3.97 and q ≤ (3.97 − f)² keep (f + √q)/2 below
  // 1.99, so the major value stays below 1.411, far enough under 1.414 for any rounding on the way
  // (a NaN fails the test and takes the full path).
  const __m256d room = _mm256_sub_pd(_mm256_set1_pd(3.97), f);
  const __m256d small = _mm256_and_pd(_mm256_cmp_pd(room, _mm256_setzero_pd(), _CMP_GT_OQ),
                                      _mm256_cmp_pd(q, _mm256_mul_pd(room, room), _CMP_LE_OQ));
  if (_mm256_movemask_pd(small) == 0xF) {
    for (int i = 0; i < 4; ++i) out[i] = 0;
    return true;
  }
  const __m256d e = _mm256_sqrt_pd(q);
  // max(0, v) as std::max(0.0, v) gives it: v where 0 < v, else 0 (NaN included).
  const __m256d v = _mm256_mul_pd(_mm256_add_pd(f, e), _mm256_set1_pd(0.5));
  const __m256d pos = _mm256_and_pd(v, _mm256_cmp_pd(_mm256_setzero_pd(), v, _CMP_LT_OQ));
  alignas(16) float major[4];
  _mm_store_ps(major, _mm256_cvtpd_ps(_mm256_sqrt_pd(pos)));
  for (int i = 0; i < 4; ++i)
    // log2 of at most 1.414 rounds to 0 (it stays below 0.4998), so level 0 needs no logarithm.
    out[i] = level_of(major[i], levels);
  return true;
}

// The x and y of the eight consecutive pixels starting at p, in a lane order that is the same for every p.
__attribute__((target("avx2"))) inline void load8(const float* p, __m256& x, __m256& y) {
  const __m256 lo = _mm256_loadu_ps(p), hi = _mm256_loadu_ps(p + 8);
  x = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
  y = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

// Whether pixels x .. x + 7 of row y (as levels4 takes them) are all surely at level 0, by a test in
// single precision with room to spare: where it holds, levels4's double-precision test holds too (f is
// the same float, q is within 2e-7 of its double and is held under 0.999 of a smaller room), so writing
// zeros gives its bits; where it fails, levels4 decides. No NaN or infinity passes. With `jac`, the
// eight Jacobians go there as levels4 writes them.
__attribute__((target("avx2"), always_inline)) inline bool levels8_zero(const float* xy, std::uint32_t w, std::uint32_t x,
                                                  std::uint32_t y, std::uint32_t above, std::uint32_t below,
                                                  float div_y, std::uint8_t* out, float* jac) {
  const float* row = xy + 2 * (std::size_t{y} * w);
  __m256 cx, cy, lx, ly, rx, ry, ux, uy, bx, by;
  load8(row + 2 * x, cx, cy);
  load8(row + 2 * (x - 1), lx, ly);
  load8(row + 2 * (x + 1), rx, ry);
  load8(xy + 2 * (std::size_t{above} * w + x), ux, uy);
  load8(xy + 2 * (std::size_t{below} * w + x), bx, by);
  __m256 bad = _mm256_or_ps(_mm256_cmp_ps(cx, cy, _CMP_UNORD_Q), _mm256_cmp_ps(lx, ly, _CMP_UNORD_Q));
  bad = _mm256_or_ps(bad,
                     _mm256_or_ps(_mm256_cmp_ps(rx, ry, _CMP_UNORD_Q), _mm256_cmp_ps(ux, uy, _CMP_UNORD_Q)));
  bad = _mm256_or_ps(bad, _mm256_cmp_ps(bx, by, _CMP_UNORD_Q));
  if (_mm256_movemask_ps(bad) != 0) return false;
  const __m256 half = _mm256_set1_ps(0.5f), vdiv = _mm256_set1_ps(div_y == 2.0f ? 0.5f : 1.0f);
  const __m256 a = _mm256_mul_ps(_mm256_sub_ps(rx, lx), half), b = _mm256_mul_ps(_mm256_sub_ps(bx, ux), vdiv);
  const __m256 c = _mm256_mul_ps(_mm256_sub_ps(ry, ly), half), d = _mm256_mul_ps(_mm256_sub_ps(by, uy), vdiv);
  const __m256 aa = _mm256_mul_ps(a, a), bb = _mm256_mul_ps(b, b), cc = _mm256_mul_ps(c, c),
               dd2 = _mm256_mul_ps(d, d);
  const __m256 f = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(aa, bb), cc), dd2);
  const __m256 dd = _mm256_sub_ps(_mm256_sub_ps(_mm256_add_ps(aa, bb), cc), dd2);
  const __m256 g = _mm256_add_ps(_mm256_mul_ps(b, d), _mm256_mul_ps(a, c));
  const __m256 q =
      _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(4.0f), g), g), _mm256_mul_ps(dd, dd));
  const __m256 room = _mm256_sub_ps(_mm256_set1_ps(3.9f), f);
  const __m256 bound = _mm256_mul_ps(_mm256_set1_ps(0.999f), _mm256_mul_ps(room, room));
  const __m256 small = _mm256_and_ps(_mm256_cmp_ps(room, _mm256_setzero_ps(), _CMP_GT_OQ),
                                     _mm256_cmp_ps(q, bound, _CMP_LE_OQ));
  if (_mm256_movemask_ps(small) != 0xFF) return false;
  std::memset(out, 0, 8);
  if (jac) {
    // The low halves hold pixels 0, 1, 4, 5 and the high halves 2, 3, 6, 7 (load8's order).
    for (int half = 0; half < 2; ++half) {
      __m128 j0 = half ? _mm256_extractf128_ps(a, 1) : _mm256_castps256_ps128(a);
      __m128 j1 = half ? _mm256_extractf128_ps(b, 1) : _mm256_castps256_ps128(b);
      __m128 j2 = half ? _mm256_extractf128_ps(c, 1) : _mm256_castps256_ps128(c);
      __m128 j3 = half ? _mm256_extractf128_ps(d, 1) : _mm256_castps256_ps128(d);
      _MM_TRANSPOSE4_PS(j0, j1, j2, j3);
      float* at = jac + 8 * half;
      _mm_storeu_ps(at, j0);
      _mm_storeu_ps(at + 4, j1);
      _mm_storeu_ps(at + 16, j2);
      _mm_storeu_ps(at + 20, j3);
    }
  }
  return true;
}

}  // namespace

namespace {

// Row y (of a map at least 6 wide) of levels_impl with the vector groups: one vector function, so that the
// group kernels inline into it.
__attribute__((target("avx2"))) void levels_row_avx2(const float* xy, std::uint32_t w, std::uint32_t h,
                                                     std::uint32_t y, std::size_t levels, std::uint8_t* row,
                                                     float* jac_row) {
  auto jac_at = [&](std::uint32_t x) { return jac_row ? jac_row + 4 * std::size_t{x} : nullptr; };
  // The neighbour rows as pixel_level picks them.
  const std::uint32_t above = y == 0 ? 0 : (y == h - 1 ? h - 2 : y - 1);
  const std::uint32_t below = y == 0 ? 1 : (y == h - 1 ? h - 1 : y + 1);
  const float div_y = (y == 0 || y == h - 1) ? 1.0f : 2.0f;
  auto scalar4 = [&](std::uint32_t at) {
    for (std::uint32_t i = at; i < at + 4; ++i) row[i] = pixel_level(xy, w, h, i, y, levels, jac_at(i));
  };
  // The first and last four columns as groups of their own, the inside between them; where the row is
  // shorter than eight they overlap, writing the same levels twice. Inside, eight pixels at once where
  // they are all surely at level 0, and a last group overlapping the one before.
  if (!levels4<Edge::kFirst>(xy, w, 0, y, above, below, div_y, levels, row, jac_at(0))) scalar4(0);
  const std::uint32_t end = w - 4;
  std::uint32_t x = 4;
  while (x + 4 <= end) {
    if (x + 8 <= end && levels8_zero(xy, w, x, y, above, below, div_y, row + x, jac_at(x))) {
      x += 8;
      continue;
    }
    if (!levels4<Edge::kInside>(xy, w, x, y, above, below, div_y, levels, row + x, jac_at(x))) scalar4(x);
    x += 4;
  }
  if (x < end && !levels4<Edge::kInside>(xy, w, end - 4, y, above, below, div_y, levels, row + end - 4,
                                         jac_at(end - 4)))
    scalar4(end - 4);
  if (!levels4<Edge::kLast>(xy, w, end, y, above, below, div_y, levels, row + end, jac_at(end))) scalar4(end);
}

// The levels of every pixel, and their Jacobians when `jacobians` is not null (4 floats per pixel).
void levels_impl(const WarpMap& map, std::size_t levels, std::uint8_t* out, float* jacobians) {
  const std::uint32_t w = map.width(), h = map.height();
  const float* xy = map.coordinates().data();
  const bool avx2 = orvane_core_base::numeric::use_avx2_fma() && w > 5;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = out + std::size_t{y} * w;
    float* jac_row = jacobians ? jacobians + 4 * (std::size_t{y} * w) : nullptr;
    auto jac_at = [&](std::uint32_t x) { return jac_row ? jac_row + 4 * std::size_t{x} : nullptr; };
    if (avx2) {
      levels_row_avx2(xy, w, h, y, levels, row, jac_row);
      continue;
    }
    for (std::uint32_t x = 0; x < w; ++x) row[x] = pixel_level(xy, w, h, x, y, levels, jac_at(x));
  }
}

}  // namespace

void levels_into(const WarpMap& map, std::size_t levels, std::span<std::uint8_t> out) {
  ORVANE_CHECK(usable(map) && levels > 0 && levels < kNoSource &&
                   out.size() >= std::size_t{map.width()} * map.height(),
               "mip_render: the map or the level buffer does not fit");
  levels_impl(map, levels, out.data(), nullptr);
}

void levels_and_jacobians_into(const WarpMap& map, std::size_t levels, std::span<std::uint8_t> out,
                               std::span<float> jacobians) {
  const std::size_t pixels = std::size_t{map.width()} * map.height();
  ORVANE_CHECK(usable(map) && levels > 0 && levels < kNoSource && out.size() >= pixels &&
                   jacobians.size() >= 4 * pixels,
               "mip_render: the map, the level buffer or the Jacobian buffer does not fit");
  levels_impl(map, levels, out.data(), jacobians.data());
}

namespace {

// What one pixel's bilinear read needs of its level, looked up once per tile instead of per pixel.
struct Level {
  const std::uint8_t* bytes;
  std::size_t width;
  std::int32_t wmax, hmax;
  float scale;
  bool has_pixels;
  bool gathers;            // three channels and byte offsets within 32 bits
  std::int32_t last_word;  // the largest byte offset a 4-byte read may start at
};

// The lookups of a pyramid's first `count` levels; the entries past them are left unset (filling all
// 255 on every tile cost more than the sampling of a small one), and a level at or past `count` has no
// source.
struct LevelTable {
  std::array<Level, kNoSource> at;
  std::size_t count;
  const Level* find(std::uint8_t level) const {
    if (level >= count) return nullptr;
    const Level& l = at[level];
    return l.has_pixels ? &l : nullptr;
  }
};

// One pixel; false where it has no source or its level no pixels.
template <std::size_t kChannels>
inline bool sample_pixel(const LevelTable& table, const float* xy, std::size_t i, std::size_t channels,
                         std::uint8_t level, std::uint8_t* out) {
  const std::size_t c = kChannels == 0 ? channels : kChannels;
  const Level* found = table.find(level);
  if (!found) return false;
  const Level& img = *found;
  const float fx = xy[2 * i] * img.scale - 0.5f, fy = xy[2 * i + 1] * img.scale - 0.5f;
  const std::int32_t x0 = saturating_floor(fx), y0 = saturating_floor(fy);
  const std::int32_t x1 = saturating_next(x0), y1 = saturating_next(y0);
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
  return true;
}

// Channel k of the gathered 32-bit words, as floats.
__attribute__((target("avx2"))) inline __m256 channel_of(__m256i words, int k) {
  const __m256i shifted =
      k == 0 ? words : (k == 1 ? _mm256_srli_epi32(words, 8) : _mm256_srli_epi32(words, 16));
  return _mm256_cvtepi32_ps(_mm256_and_si256(shifted, _mm256_set1_epi32(0xFF)));
}

// The corner words and fractions of eight three-channel pixels from i on, all at one level.
struct Corners8 {
  __m256i tl, tr, bl, br;
  __m256 tx, ty;
  float scale;
};

// The eight bytes at each of four offsets, as 64-bit lanes.
__attribute__((target("avx2"))) inline __m256i read_quads(const std::uint8_t* bytes, const std::int32_t* at) {
  long long v[4];
  for (int k = 0; k < 4; ++k) std::memcpy(&v[k], bytes + at[k], 8);
  return _mm256_setr_epi64x(v[0], v[1], v[2], v[3]);
}

// The low 32 bits of a's four 64-bit lanes, then of b's.
__attribute__((target("avx2"))) inline __m256i words(__m256i a, __m256i b) {
  const __m256i low = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  return _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(a, low), _mm256_permutevar8x32_epi32(b, low), 0x20);
}

// False where the group does not fit the gathered form: mixed levels, coordinates beyond 32-bit floors, or
// a corner word that would read past the level. The scalar's operations (AVX2 without FMA, so nothing is
// contracted).
__attribute__((target("avx2"), always_inline)) inline bool gather8_rgb(const LevelTable& table, const float* xy, std::size_t i,
                                                 const std::uint8_t* levels, Corners8& g) {
  const std::uint8_t level = levels[i];
  if (level == kNoSource) return false;
  // All eight levels alike: one 8-byte compare.
  std::uint64_t eight;
  std::memcpy(&eight, levels + i, 8);
  if (eight != std::uint64_t{level} * 0x0101010101010101ull) return false;
  const Level* found = table.find(level);
  if (!found || !found->gathers) return false;
  const Level& img = *found;
  const __m256 lo = _mm256_loadu_ps(xy + 2 * i), hi = _mm256_loadu_ps(xy + 2 * i + 8);
  // (x0 y0 x1 y1 x2 y2 x3 y3 | x4 ...) into x and y in pixel order.
  const __m256 xs = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
                                             _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
  const __m256 ys = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)),
                                             _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
  const __m256 scale = _mm256_set1_ps(img.scale), half = _mm256_set1_ps(0.5f);
  const __m256 fx = _mm256_sub_ps(_mm256_mul_ps(xs, scale), half);
  const __m256 fy = _mm256_sub_ps(_mm256_mul_ps(ys, scale), half);
  const __m256 limit = _mm256_set1_ps(1073741824.0f);
  const __m256 inside =
      _mm256_and_ps(_mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), fx), limit, _CMP_LT_OQ),
                    _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), fy), limit, _CMP_LT_OQ));
  if (_mm256_movemask_ps(inside) != 0xFF) return false;
  const __m256 flx = _mm256_floor_ps(fx), fly = _mm256_floor_ps(fy);
  const __m256i x0 = _mm256_cvttps_epi32(flx), y0 = _mm256_cvttps_epi32(fly);
  const __m256i one = _mm256_set1_epi32(1), zero = _mm256_setzero_si256();
  const __m256i wmax = _mm256_set1_epi32(img.wmax), hmax = _mm256_set1_epi32(img.hmax);
  const __m256i cx0 = _mm256_min_epi32(_mm256_max_epi32(x0, zero), wmax);
  const __m256i cx1 = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(x0, one), zero), wmax);
  const __m256i cy0 = _mm256_min_epi32(_mm256_max_epi32(y0, zero), hmax);
  const __m256i cy1 = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(y0, one), zero), hmax);
  const __m256i width = _mm256_set1_epi32(static_cast<std::int32_t>(img.width)), three = _mm256_set1_epi32(3);
  const __m256i row0 = _mm256_mullo_epi32(cy0, width), row1 = _mm256_mullo_epi32(cy1, width);
  const __m256i otl = _mm256_mullo_epi32(_mm256_add_epi32(row0, cx0), three);
  const __m256i otr = _mm256_mullo_epi32(_mm256_add_epi32(row0, cx1), three);
  const __m256i obl = _mm256_mullo_epi32(_mm256_add_epi32(row1, cx0), three);
  const __m256i obr = _mm256_mullo_epi32(_mm256_add_epi32(row1, cx1), three);
  g.tx = _mm256_sub_ps(fx, flx);
  g.ty = _mm256_sub_ps(fy, fly);
  g.scale = img.scale;
  // Where every right corner is its left one's neighbour, one 8-byte read holds both (the left at bit 0,
  // the right at bit 24): half the reads of four word gathers, which are slow on some cores.
  const __m256i pair_last = _mm256_set1_epi32(img.last_word - 4);
  const __m256i split = _mm256_or_si256(_mm256_cmpgt_epi32(obl, pair_last), _mm256_cmpeq_epi32(cx1, cx0));
  if (_mm256_movemask_epi8(split) == 0) {
    alignas(32) std::int32_t top[8], bottom[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(top), otl);
    _mm256_store_si256(reinterpret_cast<__m256i*>(bottom), obl);
    const __m256i t0 = read_quads(img.bytes, top), t1 = read_quads(img.bytes, top + 4);
    const __m256i b0 = read_quads(img.bytes, bottom), b1 = read_quads(img.bytes, bottom + 4);
    g.tl = words(t0, t1);
    g.tr = words(_mm256_srli_epi64(t0, 24), _mm256_srli_epi64(t1, 24));
    g.bl = words(b0, b1);
    g.br = words(_mm256_srli_epi64(b0, 24), _mm256_srli_epi64(b1, 24));
    return true;
  }
  // A word at the very last pixel would read past the level's bytes.
  const __m256i last = _mm256_set1_epi32(img.last_word);
  const __m256i past = _mm256_or_si256(_mm256_cmpgt_epi32(obl, last), _mm256_cmpgt_epi32(obr, last));
  if (_mm256_movemask_epi8(past) != 0) return false;
  const int* base = reinterpret_cast<const int*>(img.bytes);
  g.tl = _mm256_i32gather_epi32(base, otl, 1);
  g.tr = _mm256_i32gather_epi32(base, otr, 1);
  g.bl = _mm256_i32gather_epi32(base, obl, 1);
  g.br = _mm256_i32gather_epi32(base, obr, 1);
  return true;
}

// Eight three-channel pixels from i on as bytes; false, with nothing written, where gather8_rgb refuses.
__attribute__((target("avx2"), always_inline)) inline bool sample8_rgb(const LevelTable& table, const float* xy, std::size_t i,
                                                 const std::uint8_t* levels, std::uint8_t* out) {
  Corners8 g;
  if (!gather8_rgb(table, xy, i, levels, g)) return false;
  const __m256 ones = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
  const __m256 ux = _mm256_sub_ps(ones, g.tx), uy = _mm256_sub_ps(ones, g.ty);
  const __m256 wtl = _mm256_mul_ps(ux, uy), wtr = _mm256_mul_ps(g.tx, uy), wbl = _mm256_mul_ps(ux, g.ty),
               wbr = _mm256_mul_ps(g.tx, g.ty);
  __m256i bytes[3];
  for (int k = 0; k < 3; ++k) {
    __m256 v =
        _mm256_add_ps(_mm256_mul_ps(wtl, channel_of(g.tl, k)), _mm256_mul_ps(wtr, channel_of(g.tr, k)));
    v = _mm256_add_ps(v, _mm256_mul_ps(wbl, channel_of(g.bl, k)));
    v = _mm256_add_ps(v, _mm256_mul_ps(wbr, channel_of(g.br, k)));
    // to_byte: v + 0.5 clamped to [0, 255] (NaN to 0) and truncated.
    v = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(v, half), _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    bytes[k] = _mm256_cvttps_epi32(v);
  }
  // The values lie in [0, 255], so the saturating packs keep them; each 128-bit half then holds four
  // pixels' bytes as r0..r3 g0..g3 b0..b3, shuffled into r0 g0 b0 r1 ... (12 bytes per half).
  const __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(bytes[0], bytes[1]),
                                             _mm256_packus_epi32(bytes[2], _mm256_setzero_si256()));
  const __m256i order = _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1, 0, 4, 8, 1, 5,
                                         9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1);
  const __m256i rgb = _mm256_shuffle_epi8(packed, order);
  const __m128i lo = _mm256_castsi256_si128(rgb), hi = _mm256_extracti128_si256(rgb, 1);
  std::uint8_t* o = out + 3 * i;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), lo);
  const std::uint32_t lo_tail = static_cast<std::uint32_t>(_mm_extract_epi32(lo, 2));
  std::memcpy(o + 8, &lo_tail, 4);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 12), hi);
  const std::uint32_t hi_tail = static_cast<std::uint32_t>(_mm_extract_epi32(hi, 2));
  std::memcpy(o + 20, &hi_tail, 4);
  return true;
}

// Eight pixels' three channel planes stored interleaved (r0 g0 b0 r1 ...) as 24 floats from dst.
__attribute__((target("avx2"))) inline void store_rgb8(float* dst, const __m256 (&c)[3]) {
  // Output block j takes, at each of its eight places, one value of one channel: the permutes bring
  // each channel's values to their places, the blends pick the channel of each place.
  const __m256 r0 = _mm256_permutevar8x32_ps(c[0], _mm256_setr_epi32(0, 0, 0, 1, 0, 0, 2, 0));
  const __m256 g0 = _mm256_permutevar8x32_ps(c[1], _mm256_setr_epi32(0, 0, 0, 0, 1, 0, 0, 2));
  const __m256 b0 = _mm256_permutevar8x32_ps(c[2], _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 0, 0));
  const __m256 r1 = _mm256_permutevar8x32_ps(c[0], _mm256_setr_epi32(0, 3, 0, 0, 4, 0, 0, 5));
  const __m256 g1 = _mm256_permutevar8x32_ps(c[1], _mm256_setr_epi32(0, 0, 3, 0, 0, 4, 0, 0));
  const __m256 b1 = _mm256_permutevar8x32_ps(c[2], _mm256_setr_epi32(2, 0, 0, 3, 0, 0, 4, 0));
  const __m256 r2 = _mm256_permutevar8x32_ps(c[0], _mm256_setr_epi32(0, 0, 6, 0, 0, 7, 0, 0));
  const __m256 g2 = _mm256_permutevar8x32_ps(c[1], _mm256_setr_epi32(5, 0, 0, 6, 0, 0, 7, 0));
  const __m256 b2 = _mm256_permutevar8x32_ps(c[2], _mm256_setr_epi32(0, 5, 0, 0, 6, 0, 0, 7));
  // Blend bit p set: place p from the second operand.
  _mm256_storeu_ps(dst, _mm256_blend_ps(_mm256_blend_ps(r0, g0, 0b10010010), b0, 0b00100100));
  _mm256_storeu_ps(dst + 8, _mm256_blend_ps(_mm256_blend_ps(r1, g1, 0b00100100), b1, 0b01001001));
  _mm256_storeu_ps(dst + 16, _mm256_blend_ps(_mm256_blend_ps(r2, g2, 0b01001001), b2, 0b10010010));
}

// Eight three-channel pixels from i on as unrounded values and (with kGrad) level-scaled gradients, with
// the scalar's operations; false, with nothing written, where gather8_rgb refuses.
template <bool kGrad>
__attribute__((target("avx2"), always_inline)) inline bool sample8_rgb_grad(const LevelTable& table, const float* xy, std::size_t i,
                                                      const std::uint8_t* levels, float* v_out, float* gx_out,
                                                      float* gy_out) {
  Corners8 g;
  if (!gather8_rgb(table, xy, i, levels, g)) return false;
  const __m256 ones = _mm256_set1_ps(1.0f), scale = _mm256_set1_ps(g.scale);
  const __m256 ux = _mm256_sub_ps(ones, g.tx), uy = _mm256_sub_ps(ones, g.ty);
  const __m256 wtl = _mm256_mul_ps(ux, uy), wtr = _mm256_mul_ps(g.tx, uy), wbl = _mm256_mul_ps(ux, g.ty),
               wbr = _mm256_mul_ps(g.tx, g.ty);
  __m256 v[3], gx[3], gy[3];
  for (int k = 0; k < 3; ++k) {
    const __m256 tl = channel_of(g.tl, k), tr = channel_of(g.tr, k), bl = channel_of(g.bl, k),
                 br = channel_of(g.br, k);
    __m256 s = _mm256_add_ps(_mm256_mul_ps(wtl, tl), _mm256_mul_ps(wtr, tr));
    s = _mm256_add_ps(s, _mm256_mul_ps(wbl, bl));
    s = _mm256_add_ps(s, _mm256_mul_ps(wbr, br));
    v[k] = s;
    if constexpr (kGrad) {
      const __m256 dx = _mm256_add_ps(_mm256_mul_ps(uy, _mm256_sub_ps(tr, tl)),
                                      _mm256_mul_ps(g.ty, _mm256_sub_ps(br, bl)));
      const __m256 dy = _mm256_add_ps(_mm256_mul_ps(ux, _mm256_sub_ps(bl, tl)),
                                      _mm256_mul_ps(g.tx, _mm256_sub_ps(br, tr)));
      gx[k] = _mm256_mul_ps(dx, scale);
      gy[k] = _mm256_mul_ps(dy, scale);
    }
  }
  const std::size_t o = 3 * i;
  store_rgb8(v_out + o, v);
  if constexpr (kGrad) {
    store_rgb8(gx_out + o, gx);
    store_rgb8(gy_out + o, gy);
  }
  return true;
}

// The per-level lookups of a pyramid.
void fill_level_table(const camera::image::ImageU8Pyramid& pyramid, LevelTable& table) {
  const std::size_t c = pyramid[0].channels();
  table.count = std::min<std::size_t>(pyramid.size(), kNoSource);
  for (std::size_t k = 0; k < table.count; ++k) {
    const ImageU8& img = pyramid[k];
    Level& l = table.at[k];
    l = Level{nullptr, 0, 0, 0, 1.0f, false, false, 0};
    l.has_pixels = img.width() > 0 && img.height() > 0;
    if (!l.has_pixels) continue;
    l.bytes = img.bytes().data();
    l.width = img.width();
    l.wmax = static_cast<std::int32_t>(std::min<std::uint32_t>(img.width() - 1, INT32_MAX));
    l.hmax = static_cast<std::int32_t>(std::min<std::uint32_t>(img.height() - 1, INT32_MAX));
    l.scale = std::ldexp(1.0f, -static_cast<int>(k));
    const std::size_t size = img.bytes().size();
    l.gathers = c == 3 && size >= 4 && size <= static_cast<std::size_t>(INT32_MAX);
    if (l.gathers) l.last_word = static_cast<std::int32_t>(size - 4);
  }
}

// One pixel's unrounded values and (with kGrad) level-scaled source gradients, as the gradient remapper
// computes them; false where it has no source or its level no pixels.
template <std::size_t kChannels, bool kGrad>
inline bool sample_grad_pixel(const LevelTable& table, const float* xy, std::size_t i, std::size_t channels,
                              std::uint8_t level, float* v, float* gx, float* gy) {
  const std::size_t c = kChannels == 0 ? channels : kChannels;
  const Level* found = table.find(level);
  if (!found) return false;
  const Level& img = *found;
  const float s = img.scale;
  const float fx = xy[2 * i] * s - 0.5f, fy = xy[2 * i + 1] * s - 0.5f;
  const std::int32_t x0 = saturating_floor(fx), y0 = saturating_floor(fy);
  const std::int32_t x1 = saturating_next(x0), y1 = saturating_next(y0);
  const std::size_t cx0 = static_cast<std::size_t>(std::clamp(x0, 0, img.wmax));
  const std::size_t cx1 = static_cast<std::size_t>(std::clamp(x1, 0, img.wmax));
  const std::size_t cy0 = static_cast<std::size_t>(std::clamp(y0, 0, img.hmax));
  const std::size_t cy1 = static_cast<std::size_t>(std::clamp(y1, 0, img.hmax));
  const float tx = fx - static_cast<float>(x0), ty = fy - static_cast<float>(y0);
  const float wtl = (1.0f - tx) * (1.0f - ty), wtr = tx * (1.0f - ty), wbl = (1.0f - tx) * ty, wbr = tx * ty;
  const std::uint8_t* tlp = img.bytes + (cy0 * img.width + cx0) * c;
  const std::uint8_t* trp = img.bytes + (cy0 * img.width + cx1) * c;
  const std::uint8_t* blp = img.bytes + (cy1 * img.width + cx0) * c;
  const std::uint8_t* brp = img.bytes + (cy1 * img.width + cx1) * c;
  const std::size_t o = i * c;
  for (std::size_t k = 0; k < c; ++k) {
    const float tl = tlp[k], tr = trp[k], bl = blp[k], br = brp[k];
    v[o + k] = ((wtl * tl + wtr * tr) + wbl * bl) + wbr * br;
    if constexpr (kGrad) {
      const float dx = (1.0f - ty) * (tr - tl) + ty * (br - bl);
      const float dy = (1.0f - tx) * (bl - tl) + tx * (br - tr);
      gx[o + k] = dx * s;
      gy[o + k] = dy * s;
    }
  }
  return true;
}

// The output is not cleared beforehand, so a pixel without a source is written as zeros here.
template <std::size_t kChannels, bool kGrad>
inline bool grad_pixel_or_zero(const LevelTable& table, const float* xy, std::size_t i, std::size_t channels,
                               std::uint8_t level, float* v, float* gx, float* gy) {
  if (sample_grad_pixel<kChannels, kGrad>(table, xy, i, channels, level, v, gx, gy)) return true;
  const std::size_t c = kChannels == 0 ? channels : kChannels;
  for (std::size_t k = i * c; k < (i + 1) * c; ++k) {
    v[k] = 0.0f;
    if constexpr (kGrad) gx[k] = gy[k] = 0.0f;
  }
  return false;
}

// The three-channel pixels of sample_grad_rows eight at a time, up to the last whole eight; returns the
// count sampled and in `done` the first pixel left. One vector function, so that the eight-pixel kernel
// inlines into the loop instead of being called with its corners passed through memory.
template <bool kGrad>
__attribute__((target("avx2"))) std::uint64_t sample_grad_rgb_avx2(const LevelTable& table, const float* xy,
                                                                   std::size_t pixels, const std::uint8_t* levels,
                                                                   float* v, float* gx, float* gy,
                                                                   std::size_t& done) {
  std::uint64_t sampled = 0;
  std::size_t i = 0;
  for (; i + 8 <= pixels; i += 8) {
    if (sample8_rgb_grad<kGrad>(table, xy, i, levels, v, gx, gy)) {
      sampled += 8;
      continue;
    }
    for (std::size_t j = i; j < i + 8; ++j)
      sampled += grad_pixel_or_zero<3, kGrad>(table, xy, j, 3, levels[j], v, gx, gy);
  }
  done = i;
  return sampled;
}

template <std::size_t kChannels, bool kGrad>
std::uint64_t sample_grad_rows(const LevelTable& table, const float* xy, std::size_t pixels,
                               std::size_t channels, std::span<const std::uint8_t> levels,
                               camera::image::ImageF32WithGrad& out) {
  std::uint64_t sampled = 0;
  float* v = out.values.data();
  float* gx = out.grad_x.data();
  float* gy = out.grad_y.data();
  std::size_t i = 0;
  if (kChannels == 3 && orvane_core_base::numeric::use_avx2_fma())
    sampled = sample_grad_rgb_avx2<kGrad>(table, xy, pixels, levels.data(), v, gx, gy, i);
  for (; i < pixels; ++i)
    sampled += grad_pixel_or_zero<kChannels, kGrad>(table, xy, i, channels, levels[i], v, gx, gy);
  return sampled;
}

// One pixel as sample_pixel gives it, and with kZeroMissing zeros where it has no source.
template <std::size_t kChannels, bool kZeroMissing>
inline bool pixel_or_zero(const LevelTable& table, const float* xy, std::size_t i, std::size_t channels,
                          std::uint8_t level, std::uint8_t* out) {
  if (sample_pixel<kChannels>(table, xy, i, channels, level, out)) return true;
  if constexpr (kZeroMissing) {
    const std::size_t c = kChannels == 0 ? channels : kChannels;
    std::memset(out + i * c, 0, c);
  }
  return false;
}

// The three-channel pixels of sample_rows eight at a time, as sample_grad_rgb_avx2 takes them.
template <bool kZeroMissing>
__attribute__((target("avx2"))) std::uint64_t sample_rgb_avx2(const LevelTable& table, const float* xy,
                                                              std::size_t pixels, const std::uint8_t* levels,
                                                              std::uint8_t* out, std::size_t& done) {
  std::uint64_t sampled = 0;
  std::size_t i = 0;
  for (; i + 8 <= pixels; i += 8) {
    if (sample8_rgb(table, xy, i, levels, out)) {
      sampled += 8;
      continue;
    }
    for (std::size_t j = i; j < i + 8; ++j) sampled += pixel_or_zero<3, kZeroMissing>(table, xy, j, 3, levels[j], out);
  }
  done = i;
  return sampled;
}

template <std::size_t kChannels, bool kZeroMissing>
std::uint64_t sample_rows(const LevelTable& table, const float* xy, std::size_t pixels, std::size_t channels,
                          std::span<const std::uint8_t> levels, std::uint8_t* out) {
  std::uint64_t sampled = 0;
  std::size_t i = 0;
  if (kChannels == 3 && orvane_core_base::numeric::use_avx2_fma())
    sampled = sample_rgb_avx2<kZeroMissing>(table, xy, pixels, levels.data(), out, i);
  for (; i < pixels; ++i)
    sampled += pixel_or_zero<kChannels, kZeroMissing>(table, xy, i, channels, levels[i], out);
  return sampled;
}

}  // namespace

namespace {

template <bool kZeroMissing>
std::uint64_t sample_all(const camera::image::ImageU8Pyramid& pyramid, const WarpMap& map,
                         std::span<const std::uint8_t> levels, std::span<std::uint8_t> out) {
  const std::uint32_t w = map.width(), h = map.height();
  const std::size_t c = pyramid[0].channels(), pixels = std::size_t{w} * h;
  ORVANE_CHECK(levels.size() >= pixels && out.size() >= pixels * c,
               "mip_render: the level or output buffer is shorter than the map");
  LevelTable table;
  fill_level_table(pyramid, table);
  const float* xy = map.coordinates().data();
  switch (c) {
    case 1:
      return sample_rows<1, kZeroMissing>(table, xy, pixels, c, levels, out.data());
    case 3:
      return sample_rows<3, kZeroMissing>(table, xy, pixels, c, levels, out.data());
    default:
      return sample_rows<0, kZeroMissing>(table, xy, pixels, c, levels, out.data());
  }
}

}  // namespace

std::uint64_t sample_into(const camera::image::ImageU8Pyramid& pyramid, const WarpMap& map,
                          std::span<const std::uint8_t> levels, std::span<std::uint8_t> out) {
  return sample_all<false>(pyramid, map, levels, out);
}

std::uint64_t sample_filled_into(const camera::image::ImageU8Pyramid& pyramid, const WarpMap& map,
                                 std::span<const std::uint8_t> levels, std::span<std::uint8_t> out) {
  return sample_all<true>(pyramid, map, levels, out);
}

namespace {

template <bool kGrad>
std::uint64_t mip_values_into(const camera::image::ImageU8Pyramid& pyramid, const WarpMap& map,
                                 std::span<const std::uint8_t> levels, camera::image::ImageF32WithGrad& out) {
  const std::uint32_t w = map.width(), h = map.height(), c = pyramid[0].channels();
  const std::size_t pixels = std::size_t{w} * h;
  ORVANE_CHECK(levels.size() >= pixels, "mip_render: the level buffer is shorter than the map");
  for (std::size_t i = 0; i < pixels; ++i)
    ORVANE_CHECK(levels[i] == kNoSource || levels[i] < pyramid.size(),
                 "mip_render: a pixel's level is beyond the pyramid");
  // Every value is written below, so the buffers are sized without being cleared first.
  out.width = w;
  out.height = h;
  out.channels = c;
  for (std::vector<float>* buffer : {&out.values, &out.grad_x, &out.grad_y}) buffer->resize(pixels * c);
  LevelTable table;
  fill_level_table(pyramid, table);
  const float* xy = map.coordinates().data();
  switch (c) {
    case 0:
      return 0;
    case 1:
      return sample_grad_rows<1, kGrad>(table, xy, pixels, c, levels, out);
    case 3:
      return sample_grad_rows<3, kGrad>(table, xy, pixels, c, levels, out);
    default:
      return sample_grad_rows<0, kGrad>(table, xy, pixels, c, levels, out);
  }
}

}  // namespace

std::uint64_t sample_with_grad_into(const camera::image::ImageU8Pyramid& pyramid, const WarpMap& map,
                                    std::span<const std::uint8_t> levels, camera::image::ImageF32WithGrad& out) {
  return mip_values_into<true>(pyramid, map, levels, out);
}

std::uint64_t sample_unrounded_into(const camera::image::ImageU8Pyramid& pyramid, const WarpMap& map,
                                    std::span<const std::uint8_t> levels, camera::image::ImageF32WithGrad& out) {
  return mip_values_into<false>(pyramid, map, levels, out);
}

void count_remap(const WarpMap& map, std::uint64_t sampled, std::size_t channels) {
  if (!orvane_core_base::profiling::enabled()) return;
  camera::remap::prof::CALLS.fetch_add(1);
  camera::remap::prof::PX_TOTAL.fetch_add(std::uint64_t{map.width()} * map.height());
  camera::remap::prof::PX_SAMPLED.fetch_add(sampled);
  camera::remap::prof::TAPS.fetch_add(sampled * channels);
}

}  // namespace orvane_core::camera::mip_render
