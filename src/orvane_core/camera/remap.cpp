/*
 * Resamples an 8-bit image through a map that gives a source position for each output pixel. Three
 * filters share the same bilinear geometry: plain bilinear, one pyramid level picked per pixel,
 * and an anisotropic filter that averages several taps along the map's major axis; each also has a
 * form that returns float values with gradients. The pyramid filters need the map's SVD computed
 * beforehand and check for it. Plain bilinear splits further into a vector kernel run in bands,
 * which can also compute the map's rows as it goes, and a scalar kernel run per row. A NaN map
 * entry means the pixel has no source.
 */
#include "orvane_core/camera/remap.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "orvane_archive_io/fresh_pages.hpp"
#include "orvane_core/camera/remap_bilinear_row.hpp"
#include "orvane_core/camera/row_rule.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"
#include "orvane_core_base/profiling/profiling.hpp"

namespace orvane_core::camera::remap {

namespace profiling = orvane_core_base::profiling;

namespace prof {

// The counters are cleared one by one, so a remap running at the same time can leave a mix of old
// and new counts.
void reset() {
  for (auto* c : {&CALLS, &PX_TOTAL, &PX_SAMPLED, &TAPS, &ANISO_FAST, &ANISO_MULTI, &ANISO_SUM_N})
    c->store(0, std::memory_order_relaxed);
}

std::string format_report() {
  const std::uint64_t calls = CALLS.load();
  // No calls means no text, which is how report() knows to print nothing.
  if (calls == 0) return {};
  // At least 1, so that calls with empty outputs do not divide by zero.
  const std::uint64_t total = std::max<std::uint64_t>(PX_TOTAL.load(), 1);
  const std::uint64_t sampled = PX_SAMPLED.load();
  // Taps are counted per channel: a plain bilinear remap of a 3-channel image reports 3.00 taps
  // per sampled pixel.
  const std::uint64_t taps = TAPS.load();
  std::string out = fmt::format(
      "[orvane-profile]   remap-sampler: {} calls, {}/{} px sampled ({:.1f}%), {} taps ({:.2f} taps/sampled-px)\n",
      calls, sampled, total, 100.0 * static_cast<double>(sampled) / static_cast<double>(total), taps,
      sampled == 0 ? 0.0 : static_cast<double>(taps) / static_cast<double>(sampled));
  const std::uint64_t fast = ANISO_FAST.load();
  const std::uint64_t multi = ANISO_MULTI.load();
  // Only the anisotropic remap feeds these two counters, so the second line is left out when it
  // sampled nothing.
  if (fast != 0 || multi != 0) {
    out += fmt::format("[orvane-profile]   remap-aniso: {} fast-path px, {} multi-tap px, mean footprint n {:.2f}\n",
                       fast, multi,
                       multi == 0 ? 0.0 : static_cast<double>(ANISO_SUM_N.load()) / static_cast<double>(multi));
  }
  return out;
}

void report() {
  if (!profiling::enabled()) return;
  const std::string text = format_report();
  if (!text.empty()) std::fputs(text.c_str(), stderr);
}

}  // namespace prof

namespace {

constexpr const char* kMipNeedsSvd = "remap_bilinear_mip requires WarpMap SVD data; call compute_svd() first";
constexpr const char* kAnisoNeedsSvd = "remap_aniso requires WarpMap SVD data; call compute_svd() first";
constexpr const char* kMipGradNeedsSvd =
    "remap_bilinear_mip_with_grad requires WarpMap SVD data; call compute_svd() first";
constexpr const char* kAnisoGradNeedsSvd =
    "remap_aniso_with_grad requires WarpMap SVD data; call compute_svd() first";

// The geometry code aborts its check on an image without pixels, so the loops ask this first and
// skip the pixel.
bool has_pixels(const ImageU8& image) { return image.width() > 0 && image.height() > 0; }

// floor to a 32-bit integer, saturating; NaN gives 0.
inline std::int32_t saturating_floor(float v) {
  // Converting a NaN or an out-of-range float to an integer is undefined, so those cases are
  // settled before the cast. The upper test uses 2^31 because the largest int32 has no exact
  // float; −2^31 has one, hence the strict comparison.
  if (std::isnan(v)) return 0;
  const float f = std::floor(v);
  if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (f < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

// Adding 1 to the largest int32 would overflow, which is undefined, so it stays where it is.
inline std::int32_t saturating_next(std::int32_t v) {
  return v == std::numeric_limits<std::int32_t>::max() ? v : v + 1;
}

// v + 0.5 clamped to [0, 255] and truncated; fmax maps NaN to 0 without a branch.
inline std::uint8_t to_byte(float v) {
  // Rounds halves up: 12.4 becomes 12.9 and gives 12, while 12.5 becomes 13.0 and gives 13.
  return static_cast<std::uint8_t>(static_cast<int>(std::fmin(std::fmax(v + 0.5f, 0.0f), 255.0f)));
}

// The shares of the four neighbours, which add up to 1 apart from rounding. For tx = 0.25 and ty =
// 0.5 they are 0.375, 0.125, 0.375 and 0.125.
struct Weights {
  float tl, tr, bl, br;
};

inline Weights weights_of(const BilinearGeometry& g) {
  return {(1.0f - g.tx) * (1.0f - g.ty), g.tx * (1.0f - g.ty), (1.0f - g.tx) * g.ty, g.tx * g.ty};
}

// The unrounded bilinear values of all channels into v.
inline void bilinear_values(const ImageU8& image, float x, float y, float* v) {
  const BilinearGeometry g = bilinear_geometry(image, x, y);
  const Weights w = weights_of(g);
  const std::uint8_t* p = image.bytes().data();
  const std::uint32_t c = image.channels();
  for (std::uint32_t k = 0; k < c; ++k) {
    // Float addition is not associative. The same grouping is used in grad_values and sample_all,
    // so keep the three alike or their values can drift apart in the last bits.
    v[k] = ((w.tl * static_cast<float>(p[g.top_left + k]) + w.tr * static_cast<float>(p[g.top_right + k])) +
            w.bl * static_cast<float>(p[g.bottom_left + k])) +
           w.br * static_cast<float>(p[g.bottom_right + k]);
  }
}

// Values plus their exact derivatives in pixels of this image. With a top row of 10 and 30, a
// bottom row of 20 and 60 and ty = 0.25, the x derivative is 0.75 · 20 + 0.25 · 40 = 25. The
// outputs are overwritten, not added to, which is why aniso_taps goes through scratch.
inline void grad_values(const ImageU8& image, float x, float y, float* v, float* gx, float* gy) {
  const BilinearGeometry g = bilinear_geometry(image, x, y);
  const Weights w = weights_of(g);
  const std::uint8_t* p = image.bytes().data();
  const std::uint32_t c = image.channels();
  for (std::uint32_t k = 0; k < c; ++k) {
    const float tl = p[g.top_left + k], tr = p[g.top_right + k], bl = p[g.bottom_left + k],
                br = p[g.bottom_right + k];
    v[k] = ((w.tl * tl + w.tr * tr) + w.bl * bl) + w.br * br;
    gx[k] = (1.0f - g.ty) * (tr - tl) + g.ty * (br - bl);
    gy[k] = (1.0f - g.tx) * (bl - tl) + g.tx * (br - tr);
  }
}

// Each level is taken as half the size of the one before: level 3 gives 0.125.
inline float level_scale(std::size_t level) { return std::ldexp(1.0f, -static_cast<int>(level)); }

// Rounds to the nearest level: a stretch of 3 has log2 of about 1.58 and picks level 2. Stretches
// below 1 use level 0, and large ones stop at the last level. There must be at least one level, or
// levels − 1 wraps around.
std::size_t mip_level(float sigma1, std::size_t levels) {
  const float l = std::round(std::log2(std::max(sigma1, 1.0f)));
  return l >= static_cast<float>(levels - 1) ? levels - 1 : static_cast<std::size_t>(l);
}

// The footprint of one multi-tap pixel.
struct Footprint {
  // The two levels to blend, the weight f of the second, and the number n of taps taken in each.
  std::size_t l0, l1;
  float f;
  std::uint32_t n;
};

// The minor axis picks the levels and the taps cover the rest of the major axis. For axes 12 and
// 3, five levels and a limit of 8, log2(3) is about 1.585, so levels 1 and 2 are blended with f =
// 0.585, and n = 12 / 3 = 4.
Footprint footprint(float sigma1, float sigma2, std::size_t levels, std::uint32_t max_anisotropy) {
  const float s2 = std::max(sigma2, 1.0f);
  const float lambda = std::log2(s2);
  Footprint fp;
  const float fl = std::floor(lambda);
  fp.l0 = fl >= static_cast<float>(levels - 1) ? levels - 1 : static_cast<std::size_t>(fl);
  fp.l1 = std::min(fp.l0 + 1, levels - 1);
  // At the last level both indices are equal, and f = 0 keeps the second one from being sampled.
  fp.f = fp.l1 != fp.l0 ? lambda - static_cast<float>(fp.l0) : 0.0f;
  const float ratio = std::ceil(sigma1 / s2);
  // The negated test also catches NaN, which must not reach the cast. The clamp below then raises
  // 0 to 1, so callers can divide by n, and it treats a limit of 0 as 1.
  const std::uint32_t n = !(ratio >= 0.0f) ? 0u
                          : ratio >= 4294967296.0f ? std::numeric_limits<std::uint32_t>::max()
                                                   : static_cast<std::uint32_t>(ratio);
  fp.n = std::clamp(n, 1u, std::max(max_anisotropy, 1u));
  return fp;
}

// Counts of one row or band, gathered in plain integers and added to the shared atomics once at
// the end, so threads do not contend for them at each pixel.
struct RowCounts {
  std::uint64_t sampled = 0, taps = 0, fast = 0, multi = 0, sum_n = 0;
  void flush(bool aniso) const {
    prof::PX_SAMPLED.fetch_add(sampled);
    prof::TAPS.fetch_add(taps);
    if (aniso) {
      prof::ANISO_FAST.fetch_add(fast);
      prof::ANISO_MULTI.fetch_add(multi);
      prof::ANISO_SUM_N.fetch_add(sum_n);
    }
  }
};

void count_call(const WarpMap& warp) {
  if (!profiling::enabled()) return;
  prof::CALLS.fetch_add(1);
  // Widened before the multiplication: 65536 x 65536 would wrap to 0 in 32 bits.
  prof::PX_TOTAL.fetch_add(std::uint64_t{warp.width()} * warp.height());
}

// Tap sums of the anisotropic filter at (x, y), per channel, into a0 and a1 (blend already applied
// by the caller); taps per level on the grad path also sum derivatives.
template <bool kGrad>
void aniso_taps(const ImageU8Pyramid& pyramid, const Footprint& fp, float x, float y, float sigma1,
                const std::array<float, 2>& d, std::uint32_t channels, float* scratch, float* v, float* gx,
                float* gy) {
  // scratch holds 3·channels for a tap's values and derivatives.
  float* tv = scratch;
  float* tgx = scratch + channels;
  float* tgy = scratch + 2 * std::size_t{channels};
  const float n = static_cast<float>(fp.n);
  // Sums for the first level go into entries 0 to channels − 1 of v, gx and gy, those for the
  // second into the next channels entries. Both halves are added to, so the caller has to zero
  // them first.
  for (int side = 0; side < 2; ++side) {
    const std::size_t level = side == 0 ? fp.l0 : fp.l1;
    // Without a blend the second level has no weight, so its taps are saved and its sums stay
    // zero.
    if (side == 1 && !(fp.f > 0.0f)) break;
    const ImageU8& img = pyramid[level];
    const float scale = level_scale(level);
    float* av = v + side * std::size_t{channels};
    float* agx = gx + side * std::size_t{channels};
    float* agy = gy + side * std::size_t{channels};
    for (std::uint32_t t = 0; t < fp.n; ++t) {
      // Taps sit at the centres of n equal pieces of the major axis, symmetric about the pixel.
      // For n = 4 and a length of 12 the offsets are −4.5, −1.5, 1.5 and 4.5, measured in level 0
      // pixels; the next lines scale the position into the level.
      const float s = ((static_cast<float>(t) + 0.5f) / n - 0.5f) * sigma1;
      const float px = (x + s * d[0]) * scale;
      const float py = (y + s * d[1]) * scale;
      if constexpr (kGrad) {
        grad_values(img, px, py, tv, tgx, tgy);
        for (std::uint32_t k = 0; k < channels; ++k) {
          av[k] += tv[k];
          // Derivatives come back per pixel of this level; by the chain rule the scale turns them
          // into derivatives per level 0 pixel, so both levels can be blended.
          agx[k] += tgx[k] * scale;
          agy[k] += tgy[k] * scale;
        }
      } else {
        bilinear_values(img, px, py, tv);
        for (std::uint32_t k = 0; k < channels; ++k) av[k] += tv[k];
      }
    }
  }
}

}  // namespace

namespace {

// Byte offsets of the four neighbours and the fractions between them. Pixel centres lie at
// half-integers: x = 2.25 falls between columns 1 and 2 with tx = 0.75. The stride is the byte
// distance between rows, which lets packed images and views share this code.
inline BilinearGeometry geometry_of(std::uint32_t width, std::uint32_t height, std::size_t c, std::size_t stride,
                                    float x, float y) {
  // With a size of 0, width − 1 below would wrap around to a huge column.
  ORVANE_CHECK(width > 0 && height > 0, "bilinear sampling needs an image with pixels");
  const float fx = x - 0.5f;
  const float fy = y - 0.5f;
  const std::int32_t x0 = saturating_floor(fx);
  const std::int32_t y0 = saturating_floor(fy);
  const std::int32_t x1 = saturating_next(x0);
  const std::int32_t y1 = saturating_next(y0);
  const std::int32_t wmax = static_cast<std::int32_t>(std::min<std::uint32_t>(width - 1, INT32_MAX));
  const std::int32_t hmax = static_cast<std::int32_t>(std::min<std::uint32_t>(height - 1, INT32_MAX));
  // Indices outside the image are clamped to its border, so edge pixels repeat outwards. At x =
  // 0.2 the columns −1 and 0 both become 0, and the fraction 0.7 then blends a pixel with itself.
  const std::size_t cx0 = static_cast<std::size_t>(std::clamp(x0, 0, wmax));
  const std::size_t cx1 = static_cast<std::size_t>(std::clamp(x1, 0, wmax));
  const std::size_t cy0 = static_cast<std::size_t>(std::clamp(y0, 0, hmax));
  const std::size_t cy1 = static_cast<std::size_t>(std::clamp(y1, 0, hmax));
  // The fractions use the unclamped floor; taking the clamped one would push them outside 0 to 1
  // beyond the border.
  return {cy0 * stride + cx0 * c, cy0 * stride + cx1 * c, cy1 * stride + cx0 * c, cy1 * stride + cx1 * c,
          fx - static_cast<float>(x0), fy - static_cast<float>(y0)};
}

// The common body for packed images and views, which differ only in the stride passed in. Writes
// the first channels bytes of out and leaves any further ones alone.
template <class Image>
void sample_all(const Image& image, std::size_t stride, std::span<std::uint8_t> out, float x, float y) {
  ORVANE_CHECK(out.size() >= image.channels(), "output pixel shorter than the channel count");
  const BilinearGeometry g = geometry_of(image.width(), image.height(), image.channels(), stride, x, y);
  const Weights w = weights_of(g);
  const std::uint8_t* p = image.bytes().data();
  const std::uint32_t c = image.channels();
  for (std::uint32_t k = 0; k < c; ++k) {
    const float v = ((w.tl * static_cast<float>(p[g.top_left + k]) + w.tr * static_cast<float>(p[g.top_right + k])) +
                     w.bl * static_cast<float>(p[g.bottom_left + k])) +
                    w.br * static_cast<float>(p[g.bottom_right + k]);
    out[k] = to_byte(v);
  }
}

}  // namespace

BilinearGeometry bilinear_geometry(const ImageU8& image, float x, float y) {
  return geometry_of(image.width(), image.height(), image.channels(),
                     std::size_t{image.width()} * image.channels(), x, y);
}

BilinearGeometry bilinear_geometry(const ImageU8View& image, float x, float y) {
  return geometry_of(image.width(), image.height(), image.channels(), image.row_stride(), x, y);
}

void sample_bilinear_u8_all(const ImageU8& image, std::span<std::uint8_t> out, float x, float y) {
  sample_all(image, std::size_t{image.width()} * image.channels(), out, x, y);
}

void sample_bilinear_u8_all(const ImageU8View& image, std::span<std::uint8_t> out, float x, float y) {
  sample_all(image, image.row_stride(), out, x, y);
}

// The kernels in this file skip pixels that have no source, so those bytes keep what fill_rows put
// there before the call.
std::vector<std::uint8_t> remap_rows(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                     const std::function<void(std::uint32_t, std::span<std::uint8_t>)>& row_kernel) {
  return row_rule::fill_rows<std::uint8_t>(width, height, std::size_t{width} * channels, row_kernel);
}

namespace {

// The bilinear kernel of all remap_bilinear forms.
struct BilinearRows {
  // Holds a view and a bare pointer, so the image and the map's coordinates must outlive the
  // kernel.
  ImageU8View image;
  const float* coords;
  std::uint32_t w, c;
  bool usable, vector, prof_on;
  // The scalar kernel: fills the pixels of row r that have a source.
  void operator()(std::uint32_t r, std::span<std::uint8_t> row) const {
    RowCounts counts;
    const float* rc = coords + 2 * std::size_t{r} * w;
    for (std::uint32_t i = 0; i < w; ++i) {
      const float x = rc[2 * i], y = rc[2 * i + 1];
      // A skipped pixel's bytes are not touched, so the caller must clear the row first.
      if (std::isnan(x) || std::isnan(y) || !usable) continue;
      sample_bilinear_u8_all(image, row.subspan(std::size_t{i} * c, c), x, y);
      ++counts.sampled;
    }
    if (prof_on) {
      counts.taps = counts.sampled * c;
      counts.flush(false);
    }
  }
  // The vector kernel: writes every byte of rows [r0, r1) of out, a column tile at a time, from the map
  // rows at `band_coords` (row r0's first pair).
  void band(std::uint32_t r0, std::uint32_t r1, std::uint32_t tile, std::uint8_t* out, const float* band_coords) const {
    // Mind the two origins: out is the start of the whole output and is indexed by the absolute
    // row r, while band_coords starts at row r0.
    const std::size_t row_len = std::size_t{w} * c;
    RowCounts counts;
    for (std::uint32_t x0 = 0; x0 < w; x0 += tile) {
      // The last tile takes what is left: a width of 600 splits into 256, 256 and 88.
      const std::uint32_t n = std::min(tile, w - x0);
      for (std::uint32_t r = r0; r < r1; ++r)
        counts.sampled += detail::bilinear_row_avx2(image, band_coords + 2 * (std::size_t{r - r0} * w + x0), n,
                                                    out + row_len * r + std::size_t{x0} * c);
    }
    if (prof_on) {
      counts.taps = counts.sampled * c;
      counts.flush(false);
    }
  }
};

// The vector kernel walks bands of rows a tile of columns at a time: the source footprint of one tile
// (a few hundred pixels by some twenty rows) stays in the first-level cache while the band's rows cross
// it, where whole rows would evict it between one row and the next. Each pixel's bytes depend only on its
// own map entry, so the order changes nothing but time.
constexpr std::uint32_t kBandRows = 16, kTilePixels = 256;

// Sizes the empty `bytes` to n for a remap that writes all of them. Large storage is asked for huge pages
// and, with more than one thread allowed, has them mapped in on the pool: faulting 4 KiB pages one by one
// inside the zero fill costs a third of the remap itself, and a huge page's fault clears it at memory
// speed.
void fresh_output(std::vector<std::uint8_t>& bytes, std::size_t n) {
  constexpr std::size_t kHuge = orvane_archive_io::kHugePageHintBytes;
  if (n >= 2 * kHuge) {
    // Reserves without touching the memory, so the huge-page hint and the parallel faulting come
    // before the first write. The resize at the end stays within this capacity, so the prepared
    // pages are the ones used.
    bytes.reserve(n);
    std::uint8_t* data = bytes.data();
    orvane_archive_io::advise_huge_pages(data, n);
    // The pool is used only if it can run more than one thread, the global limit allows that too,
    // and this call is not already inside a pool task.
    if (tbb::this_task_arena::max_concurrency() > 1 && !orvane_core_base::numeric::in_pool_task() &&
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) > 1) {
      // Chunks on huge-page boundaries, so that no page is faulted by two tasks.
      const auto base = reinterpret_cast<std::uintptr_t>(data);
      // Rounds the address up to the next boundary; the mask relies on kHuge being a power of two.
      // A base 100 bytes past a boundary gives a lead of kHuge − 100 bytes.
      const std::uintptr_t first = (base + kHuge - 1) & ~(kHuge - 1);
      const std::size_t lead = std::min(n, first - base);
      const std::size_t chunks = (n - lead + kHuge - 1) / kHuge;
      // Task 0 takes the unaligned lead, and tasks 1 to chunks take one huge page each, the last
      // cut off at n. An aligned base leaves task 0 empty, which the length test skips.
      tbb::parallel_for(std::size_t{0}, chunks + 1, [&](std::size_t k) {
        const std::size_t from = k == 0 ? 0 : lead + (k - 1) * kHuge;
        const std::size_t to = k == 0 ? lead : std::min(n, lead + k * kHuge);
        if (to > from) orvane_archive_io::populate_pages(data + from, to - from);
      });
    }
  }
  bytes.resize(n);
}

// The coordinates are left out (null) for a deferred map, whose rows the caller computes.
BilinearRows bilinear_rows(const ImageU8View& image, const WarpMap& warp, bool with_coordinates = true) {
  const bool usable = image.width() > 0 && image.height() > 0;
  // The vector kernel is considered only for an image with pixels, so vector being set implies
  // usable.
  return {image, with_coordinates ? warp.coordinates().data() : nullptr, warp.width(), image.channels(), usable,
          usable && detail::bilinear_row_avx2_usable(image), profiling::enabled()};
}

// The vector kernel through a map whose rows have not been computed: each band's map rows are computed
// into a buffer of the thread's and remapped while they are in cache, and never stored. A pixel's bytes
// depend only on its own pair, so they are those of the stored map's remap.
void remap_pending(const BilinearRows& rows, const warp_map::WarpRows& pending, std::uint32_t h,
                   std::span<std::uint8_t> out) {
  const std::uint32_t w = rows.w;
  // Mirroring needs two rows to pair; a single row goes through the plain path.
  const bool mirrored = pending.mirrored_rows() && h >= 2;
  const bool serial = row_rule::run_serially(w, h);
  // Rows [0, top) go in bands, each with its mirror band when the map pairs its rows; an odd height
  // leaves the middle row, a band of its own. On many threads the bands narrow down to a quarter, so
  // that the last ones to finish leave few threads idle; very wide maps narrow them further, so that the
  // buffer each thread keeps stays within a megabyte a half.
  const std::uint32_t top = mirrored ? h / 2 : h;
  const std::uint32_t threads = serial ? 1 : static_cast<std::uint32_t>(tbb::this_task_arena::max_concurrency());
  // Caps a band at 131072 map entries. The width must not be 0 here, which the caller ensures by
  // testing row_len.
  const std::uint32_t widest = static_cast<std::uint32_t>(std::max<std::size_t>(1, (std::size_t{1} << 17) / w));
  // Aims at eight bands per thread, within 4 to 16 rows. For 1920 x 1080 with mirrored rows, top
  // is 540: 4 threads get 16 rows per band and 34 bands, 16 threads get 4 rows and 135 bands.
  const std::uint32_t band_rows = std::min(
      widest, std::clamp<std::uint32_t>(top / std::max<std::uint32_t>(1, 8 * threads), kBandRows / 4, kBandRows));
  const std::uint32_t bands = (top + band_rows - 1) / band_rows + (mirrored && h % 2 != 0 ? 1 : 0);
  const std::size_t band_values = 2 * std::size_t{w} * band_rows;
  const auto band = [&](std::uint32_t b) {
    // Kept by the thread between bands and calls and only ever grown. The first half holds the
    // band's map rows, the second half those of the mirror band.
    thread_local std::vector<float> buffer;
    if (buffer.size() < 2 * band_values) buffer.resize(2 * band_values);
    const std::uint32_t r0 = b * band_rows;
    // Only the extra band of an odd mirrored height starts at or past top. With h = 5, top is 2
    // and row 2 is its own mirror, so it is computed once without a mirror buffer.
    if (r0 >= top) {
      pending.fill(top, top + 1, buffer.data(), nullptr);
      rows.band(top, top + 1, kTilePixels, out.data(), buffer.data());
      return;
    }
    const std::uint32_t r1 = std::min(top, r0 + band_rows);
    float* mirror = mirrored ? buffer.data() + band_values : nullptr;
    pending.fill(r0, r1, buffer.data(), mirror);
    rows.band(r0, r1, kTilePixels, out.data(), buffer.data());
    // The mirror of rows [r0, r1) is [h − r1, h − r0): for h = 10, rows 0 to 3 pair with 6 to 9.
    // Since r1 is at most h / 2, the two never overlap, and parallel bands write separate rows.
    if (mirror != nullptr) rows.band(h - r1, h - r0, kTilePixels, out.data(), mirror);
  };
  if (serial) {
    for (std::uint32_t b = 0; b < bands; ++b) band(b);
  } else {
    tbb::parallel_for(std::uint32_t{0}, bands, [&](std::uint32_t b) {
      orvane_core_base::numeric::PoolTaskMark mark;
      band(b);
    });
  }
}

}  // namespace

ImageU8 remap_bilinear(const ImageU8& image, const WarpMap& warp) {
  const std::uint32_t w = warp.width(), h = warp.height(), c = image.channels();
  std::vector<std::uint8_t> bytes;
  // The storage is sized and mapped in before the remap, which then writes straight into it; the
  // image takes it over without a copy.
  fresh_output(bytes, std::size_t{w} * c * h);
  remap_bilinear_into(image.view(), warp, bytes);
  return ImageU8(w, h, c, std::move(bytes));
}

void remap_bilinear_into(const ImageU8View& image, const WarpMap& warp, std::span<std::uint8_t> out) {
  const std::uint32_t w = warp.width(), h = warp.height(), c = image.channels();
  const std::size_t row_len = std::size_t{w} * c;
  ORVANE_CHECK(out.size() == row_len * h, "remap_bilinear_into: the output is not width x height x channels bytes");
  // A first probe without coordinates, enough to tell whether the vector kernel applies. The
  // coordinates are fetched only further down, once the map has offered no pending rows.
  const BilinearRows fused = bilinear_rows(image, warp, false);
  // The pending path exists only for the vector kernel and a non-empty row; in other cases the map
  // is not even asked.
  if (const warp_map::WarpRows* pending = fused.vector && row_len > 0 ? warp.rows_for_one_remap() : nullptr) {
    remap_pending(fused, *pending, h, out);
    count_call(warp);
    return;
  }
  const BilinearRows rows = bilinear_rows(image, warp);
  // The vector kernel writes every byte of its rows; the scalar one fills only pixels with a source, so
  // its rows are cleared just before, while they are in cache.
  if (row_len > 0 && rows.vector) {
    // Rounds up so that a partial band is kept: 1000 rows make 63 bands, the last with 8 rows.
    const std::uint32_t bands = (h + kBandRows - 1) / kBandRows;
    const auto band = [&](std::uint32_t b) {
      const std::uint32_t r0 = b * kBandRows;
      // The map pointer is moved to row r0, but the output is passed whole, as band() expects.
      rows.band(r0, r0 + std::min(kBandRows, h - r0), kTilePixels, out.data(), rows.coords + 2 * std::size_t{r0} * w);
    };
    if (row_rule::run_serially(w, h)) {
      for (std::uint32_t b = 0; b < bands; ++b) band(b);
    } else {
      tbb::parallel_for(std::uint32_t{0}, bands, [&](std::uint32_t b) {
        orvane_core_base::numeric::PoolTaskMark mark;
        band(b);
      });
    }
  } else if (row_len > 0) {
    row_rule::for_each_row(w, h, [&](std::uint32_t r) {
      const std::span<std::uint8_t> row = out.subspan(row_len * r, row_len);
      std::fill(row.begin(), row.end(), std::uint8_t{0});
      rows(r, row);
    });
  }
  count_call(warp);
}

ImageU8 remap_bilinear(const ImageU8& image, const WarpMap& warp, ImageU8&& reuse) {
  const std::uint32_t w = warp.width(), h = warp.height(), c = image.channels();
  const std::size_t n = std::size_t{w} * c * h;
  std::vector<std::uint8_t> bytes = std::move(reuse).into_bytes();
  // Storage too small would be reallocated by the resize anyway: take fresh storage prepared as such.
  if (bytes.capacity() < n) bytes = {};
  // Also reached when the old image held no bytes. Starting from an empty vector, growth has no
  // old pixels to copy.
  if (bytes.empty()) fresh_output(bytes, n);
  // Sets the exact size when storage is reused. Old pixels may still be in it, which is harmless
  // because remap_bilinear_into overwrites or clears each byte.
  bytes.resize(n);
  remap_bilinear_into(image.view(), warp, bytes);
  return ImageU8(w, h, c, std::move(bytes));
}

// Picks one level per pixel from the larger stretch and takes a single bilinear sample there. That
// avoids aliasing along the major axis at the price of extra blur along the minor one.
ImageU8 remap_bilinear_mip(const ImageU8Pyramid& pyramid, const WarpMap& warp) {
  ORVANE_CHECK(warp.has_svd(), kMipNeedsSvd);
  const std::uint32_t w = warp.width(), h = warp.height(), c = pyramid[0].channels();
  const std::size_t levels = pyramid.size();
  const bool prof_on = profiling::enabled();
  const float* coords = warp.coordinates().data();
  const float* major = warp.svd()->major.data();
  auto bytes = remap_rows(w, h, c, [&](std::uint32_t r, std::span<std::uint8_t> row) {
    RowCounts counts;
    const std::size_t base = std::size_t{r} * w;
    for (std::uint32_t i = 0; i < w; ++i) {
      const float x = coords[2 * (base + i)], y = coords[2 * (base + i) + 1];
      if (std::isnan(x) || std::isnan(y)) continue;
      const std::size_t level = mip_level(major[base + i], levels);
      const ImageU8& img = pyramid[level];
      if (!has_pixels(img)) continue;
      const float s = level_scale(level);
      // Scaling alone converts the position, with no half-pixel shift, because centres lie at
      // half-integers: level 1's first pixel covers 0 to 2, and its centre 1.0 maps to 0.5.
      sample_bilinear_u8_all(img, row.subspan(std::size_t{i} * c, c), x * s, y * s);
      ++counts.sampled;
    }
    if (prof_on) {
      counts.taps = counts.sampled * c;
      counts.flush(false);
    }
  });
  count_call(warp);
  return ImageU8(w, h, c, std::move(bytes));
}

// Pixels the map does not shrink take one sample from level 0; the others average fp.n taps in one
// or two levels and blend the averages.
ImageU8 remap_aniso_with_pyramid(const ImageU8Pyramid& pyramid, const WarpMap& warp, std::uint32_t max_anisotropy) {
  ORVANE_CHECK(warp.has_svd(), kAnisoNeedsSvd);
  const std::uint32_t w = warp.width(), h = warp.height(), c = pyramid[0].channels();
  const std::size_t levels = pyramid.size();
  const bool prof_on = profiling::enabled();
  const float* coords = warp.coordinates().data();
  const auto* svd = warp.svd();
  auto bytes = remap_rows(w, h, c, [&](std::uint32_t r, std::span<std::uint8_t> row) {
    RowCounts counts;
    // Local to the row, so parallel rows do not share buffers. The last one is not written to; it
    // gives aniso_taps valid gradient pointers to offset.
    std::vector<float> acc(2 * std::size_t{c}), scratch(3 * std::size_t{c}), unused(2 * std::size_t{c});
    const std::size_t base = std::size_t{r} * w;
    for (std::uint32_t i = 0; i < w; ++i) {
      const std::size_t p = base + i;
      const float x = coords[2 * p], y = coords[2 * p + 1];
      if (std::isnan(x) || std::isnan(y)) continue;
      const float sigma1 = svd->major[p];
      std::uint8_t* out = row.data() + std::size_t{i} * c;
      if (sigma1 <= 1.0f) {
        if (!has_pixels(pyramid[0])) continue;
        sample_bilinear_u8_all(pyramid[0], {out, c}, x, y);
        ++counts.sampled;
        ++counts.fast;
        counts.taps += c;
        continue;
      }
      const Footprint fp = footprint(sigma1, svd->minor[p], levels, max_anisotropy);
      // The second level matters only when it is blended in, so an empty one does not drop the
      // pixel when f is 0.
      if (!has_pixels(pyramid[fp.l0]) || (fp.f > 0.0f && !has_pixels(pyramid[fp.l1]))) continue;
      std::fill(acc.begin(), acc.end(), 0.0f);
      aniso_taps<false>(pyramid, fp, x, y, sigma1, {svd->direction[2 * p], svd->direction[2 * p + 1]}, c,
                        scratch.data(), acc.data(), unused.data(), unused.data());
      const float n = static_cast<float>(fp.n);
      // Averages each level's sums, then blends. Averages of 100 and 120 with f = 0.585 give
      // 111.7, stored as 112; rounding happens just once, at the end.
      for (std::uint32_t k = 0; k < c; ++k)
        out[k] = to_byte((1.0f - fp.f) * (acc[k] / n) + fp.f * (acc[c + k] / n));
      ++counts.sampled;
      ++counts.multi;
      counts.sum_n += fp.n;
      // Four taps on three channels over two blended levels count as 24.
      counts.taps += std::uint64_t{fp.n} * c * (fp.f > 0.0f ? 2 : 1);
    }
    if (prof_on) counts.flush(true);
  });
  count_call(warp);
  return ImageU8(w, h, c, std::move(bytes));
}

ImageU8 remap_aniso(const ImageU8& image, const WarpMap& warp, std::uint32_t max_anisotropy) {
  // Tested here as well as in the call below, so a missing SVD is caught before the pyramid is
  // built.
  ORVANE_CHECK(warp.has_svd(), kAnisoNeedsSvd);
  const std::uint32_t m = std::max(std::min(image.width(), image.height()), 1u);
  // One level more than the whole part of log2 of the shorter side, and at least two: 480 has a
  // bit width of 9 and gives 9 levels. An empty image counts as a side of 1.
  const std::size_t levels = std::max<std::size_t>(std::bit_width(m) - 1, 1) + 1;
  return remap_aniso_with_pyramid(ImageU8Pyramid::build(image, levels), warp, max_anisotropy);
}

// The one-channel form of grad_values with the same formulas, returning the value, then the x and
// the y derivative; a change to one belongs in the other.
GradSample sample_bilinear_with_grad_u8(const ImageU8& image, std::uint32_t channel, float x, float y) {
  ORVANE_CHECK(channel < image.channels(), "channel index beyond the image's channels");
  const BilinearGeometry g = bilinear_geometry(image, x, y);
  const Weights w = weights_of(g);
  const std::uint8_t* p = image.bytes().data();
  const float tl = p[g.top_left + channel], tr = p[g.top_right + channel], bl = p[g.bottom_left + channel],
              br = p[g.bottom_right + channel];
  return {((w.tl * tl + w.tr * tr) + w.bl * bl) + w.br * br, (1.0f - g.ty) * (tr - tl) + g.ty * (br - bl),
          (1.0f - g.tx) * (bl - tl) + g.tx * (br - tr)};
}

// Overwrites the first channels entries of each span. Values stay unrounded floats on the 0 to 255
// scale.
void sample_bilinear_with_grad_u8_all(const ImageU8& image, std::span<float> values, std::span<float> grad_x,
                                      std::span<float> grad_y, float x, float y) {
  const std::uint32_t c = image.channels();
  ORVANE_CHECK(values.size() >= c && grad_x.size() >= c && grad_y.size() >= c,
               "output slices shorter than the channel count");
  grad_values(image, x, y, values.data(), grad_x.data(), grad_y.data());
}

// Resizes out to the map's size and the image's channels, then fills in values and gradients. The
// gradients are taken with respect to the source position, not the output pixel.
void remap_bilinear_with_grad_into(const ImageU8& image, const WarpMap& warp, ImageF32WithGrad& out) {
  const std::uint32_t w = warp.width(), h = warp.height(), c = image.channels();
  out.resize(w, h, c);
  const bool usable = has_pixels(image);
  const bool prof_on = profiling::enabled();
  const float* coords = warp.coordinates().data();
  if (c > 0) {
    row_rule::for_each_row(w, h, [&](std::uint32_t r) {
      RowCounts counts;
      const std::size_t base = std::size_t{r} * w;
      for (std::uint32_t i = 0; i < w; ++i) {
        const float x = coords[2 * (base + i)], y = coords[2 * (base + i) + 1];
        // Skipped pixels keep whatever out.resize left in their entries.
        if (std::isnan(x) || std::isnan(y) || !usable) continue;
        // Values and both gradients share one interleaved layout, so a single offset serves all
        // three arrays.
        const std::size_t o = (base + i) * c;
        grad_values(image, x, y, out.values.data() + o, out.grad_x.data() + o, out.grad_y.data() + o);
        ++counts.sampled;
      }
      if (prof_on) {
        counts.taps = counts.sampled * c;
        counts.flush(false);
      }
    });
  }
  count_call(warp);
}

void remap_bilinear_mip_with_grad_into(const ImageU8Pyramid& pyramid, const WarpMap& warp, ImageF32WithGrad& out) {
  ORVANE_CHECK(warp.has_svd(), kMipGradNeedsSvd);
  const std::uint32_t w = warp.width(), h = warp.height(), c = pyramid[0].channels();
  out.resize(w, h, c);
  const std::size_t levels = pyramid.size();
  const bool prof_on = profiling::enabled();
  const float* coords = warp.coordinates().data();
  const float* major = warp.svd()->major.data();
  if (c > 0) {
    row_rule::for_each_row(w, h, [&](std::uint32_t r) {
      RowCounts counts;
      const std::size_t base = std::size_t{r} * w;
      for (std::uint32_t i = 0; i < w; ++i) {
        const float x = coords[2 * (base + i)], y = coords[2 * (base + i) + 1];
        if (std::isnan(x) || std::isnan(y)) continue;
        const std::size_t level = mip_level(major[base + i], levels);
        const ImageU8& img = pyramid[level];
        if (!has_pixels(img)) continue;
        const float s = level_scale(level);
        const std::size_t o = (base + i) * c;
        float* gx = out.grad_x.data() + o;
        float* gy = out.grad_y.data() + o;
        grad_values(img, x * s, y * s, out.values.data() + o, gx, gy);
        // Converts the gradients from this level's pixels to level 0 pixels: at level 2, s is 0.25
        // and a slope of 8 becomes 2. The values need no such scaling.
        for (std::uint32_t k = 0; k < c; ++k) {
          gx[k] *= s;
          gy[k] *= s;
        }
        ++counts.sampled;
      }
      if (prof_on) {
        counts.taps = counts.sampled * c;
        counts.flush(false);
      }
    });
  }
  count_call(warp);
}

// Follows the choices of remap_aniso_with_pyramid pixel by pixel, but keeps floats and blends the
// gradients with the same weights as the values.
void remap_aniso_with_grad_into(const ImageU8Pyramid& pyramid, const WarpMap& warp, std::uint32_t max_anisotropy,
                                ImageF32WithGrad& out) {
  ORVANE_CHECK(warp.has_svd(), kAnisoGradNeedsSvd);
  const std::uint32_t w = warp.width(), h = warp.height(), c = pyramid[0].channels();
  out.resize(w, h, c);
  if (c == 0) return;
  const std::size_t levels = pyramid.size();
  const float* coords = warp.coordinates().data();
  const auto* svd = warp.svd();
  row_rule::for_each_row(w, h, [&](std::uint32_t r) {
    std::vector<float> av(2 * std::size_t{c}), agx(2 * std::size_t{c}), agy(2 * std::size_t{c}),
        scratch(3 * std::size_t{c});
    const std::size_t base = std::size_t{r} * w;
    for (std::uint32_t i = 0; i < w; ++i) {
      const std::size_t p = base + i;
      const float x = coords[2 * p], y = coords[2 * p + 1];
      if (std::isnan(x) || std::isnan(y)) continue;
      const std::size_t o = p * c;
      float* v = out.values.data() + o;
      float* gx = out.grad_x.data() + o;
      float* gy = out.grad_y.data() + o;
      const float sigma1 = svd->major[p];
      if (sigma1 <= 1.0f) {
        // Level 0 needs no scaling, so the gradients go straight to the output.
        if (has_pixels(pyramid[0])) grad_values(pyramid[0], x, y, v, gx, gy);
        continue;
      }
      const Footprint fp = footprint(sigma1, svd->minor[p], levels, max_anisotropy);
      if (!has_pixels(pyramid[fp.l0]) || (fp.f > 0.0f && !has_pixels(pyramid[fp.l1]))) continue;
      // aniso_taps adds to these buffers, and they are reused along the row, so sums of the
      // previous pixel must be cleared.
      std::fill(av.begin(), av.end(), 0.0f);
      std::fill(agx.begin(), agx.end(), 0.0f);
      std::fill(agy.begin(), agy.end(), 0.0f);
      aniso_taps<true>(pyramid, fp, x, y, sigma1, {svd->direction[2 * p], svd->direction[2 * p + 1]}, c,
                       scratch.data(), av.data(), agx.data(), agy.data());
      const float n = static_cast<float>(fp.n);
      for (std::uint32_t k = 0; k < c; ++k) {
        // The gradients were already brought to level 0 units tap by tap, so all three use the
        // same average and blend.
        v[k] = (1.0f - fp.f) * (av[k] / n) + fp.f * (av[c + k] / n);
        gx[k] = (1.0f - fp.f) * (agx[k] / n) + fp.f * (agx[c + k] / n);
        gy[k] = (1.0f - fp.f) * (agy[k] / n) + fp.f * (agy[c + k] / n);
      }
    }
  });
}

}  // namespace orvane_core::camera::remap
