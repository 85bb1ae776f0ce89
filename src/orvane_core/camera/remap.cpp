#include "orvane_core/camera/remap.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "orvane_core/camera/row_rule.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/profiling/profiling.hpp"

namespace orvane_core::camera::remap {

namespace profiling = orvane_core_base::profiling;

namespace prof {

void reset() {
  for (auto* c : {&CALLS, &PX_TOTAL, &PX_SAMPLED, &TAPS, &ANISO_FAST, &ANISO_MULTI, &ANISO_SUM_N})
    c->store(0, std::memory_order_relaxed);
}

std::string format_report() {
  const std::uint64_t calls = CALLS.load();
  if (calls == 0) return {};
  const std::uint64_t total = std::max<std::uint64_t>(PX_TOTAL.load(), 1);
  const std::uint64_t sampled = PX_SAMPLED.load();
  const std::uint64_t taps = TAPS.load();
  std::string out = fmt::format(
      "[orvane-profile]   remap-sampler: {} calls, {}/{} px sampled ({:.1f}%), {} taps ({:.2f} taps/sampled-px)\n",
      calls, sampled, total, 100.0 * static_cast<double>(sampled) / static_cast<double>(total), taps,
      sampled == 0 ? 0.0 : static_cast<double>(taps) / static_cast<double>(sampled));
  const std::uint64_t fast = ANISO_FAST.load();
  const std::uint64_t multi = ANISO_MULTI.load();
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

bool has_pixels(const ImageU8& image) { return image.width() > 0 && image.height() > 0; }

// floor to a 32-bit integer, saturating; NaN gives 0.
inline std::int32_t saturating_floor(float v) {
  if (std::isnan(v)) return 0;
  const float f = std::floor(v);
  if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (f < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

inline std::int32_t saturating_next(std::int32_t v) {
  return v == std::numeric_limits<std::int32_t>::max() ? v : v + 1;
}

// v + 0.5 clamped to [0, 255] and truncated; fmax maps NaN to 0 without a branch.
inline std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(static_cast<int>(std::fmin(std::fmax(v + 0.5f, 0.0f), 255.0f)));
}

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
    v[k] = ((w.tl * static_cast<float>(p[g.top_left + k]) + w.tr * static_cast<float>(p[g.top_right + k])) +
            w.bl * static_cast<float>(p[g.bottom_left + k])) +
           w.br * static_cast<float>(p[g.bottom_right + k]);
  }
}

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

inline float level_scale(std::size_t level) { return std::ldexp(1.0f, -static_cast<int>(level)); }

std::size_t mip_level(float sigma1, std::size_t levels) {
  const float l = std::round(std::log2(std::max(sigma1, 1.0f)));
  return l >= static_cast<float>(levels - 1) ? levels - 1 : static_cast<std::size_t>(l);
}

// The footprint of one multi-tap pixel.
struct Footprint {
  std::size_t l0, l1;
  float f;
  std::uint32_t n;
};

Footprint footprint(float sigma1, float sigma2, std::size_t levels, std::uint32_t max_anisotropy) {
  const float s2 = std::max(sigma2, 1.0f);
  const float lambda = std::log2(s2);
  Footprint fp;
  const float fl = std::floor(lambda);
  fp.l0 = fl >= static_cast<float>(levels - 1) ? levels - 1 : static_cast<std::size_t>(fl);
  fp.l1 = std::min(fp.l0 + 1, levels - 1);
  fp.f = fp.l1 != fp.l0 ? lambda - static_cast<float>(fp.l0) : 0.0f;
  const float ratio = std::ceil(sigma1 / s2);
  const std::uint32_t n = !(ratio >= 0.0f) ? 0u
                          : ratio >= 4294967296.0f ? std::numeric_limits<std::uint32_t>::max()
                                                   : static_cast<std::uint32_t>(ratio);
  fp.n = std::clamp(n, 1u, std::max(max_anisotropy, 1u));
  return fp;
}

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
  for (int side = 0; side < 2; ++side) {
    const std::size_t level = side == 0 ? fp.l0 : fp.l1;
    if (side == 1 && !(fp.f > 0.0f)) break;
    const ImageU8& img = pyramid[level];
    const float scale = level_scale(level);
    float* av = v + side * std::size_t{channels};
    float* agx = gx + side * std::size_t{channels};
    float* agy = gy + side * std::size_t{channels};
    for (std::uint32_t t = 0; t < fp.n; ++t) {
      const float s = ((static_cast<float>(t) + 0.5f) / n - 0.5f) * sigma1;
      const float px = (x + s * d[0]) * scale;
      const float py = (y + s * d[1]) * scale;
      if constexpr (kGrad) {
        grad_values(img, px, py, tv, tgx, tgy);
        for (std::uint32_t k = 0; k < channels; ++k) {
          av[k] += tv[k];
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

namespace bilinear_row_local {

// The pixels a remapper reads: width·height·channels bytes, row-major, with at least one row and column.
struct Source {
  const std::uint8_t* p;
  std::size_t size;
  std::uint32_t width, height, channels;
};

// bilinear_geometry of a source.
BilinearGeometry geometry(const Source& src, float x, float y) {
  const float fx = x - 0.5f;
  const float fy = y - 0.5f;
  const std::int32_t x0 = saturating_floor(fx);
  const std::int32_t y0 = saturating_floor(fy);
  const std::int32_t x1 = saturating_next(x0);
  const std::int32_t y1 = saturating_next(y0);
  const std::int32_t wmax = static_cast<std::int32_t>(std::min<std::uint32_t>(src.width - 1, INT32_MAX));
  const std::int32_t hmax = static_cast<std::int32_t>(std::min<std::uint32_t>(src.height - 1, INT32_MAX));
  const std::size_t cx0 = static_cast<std::size_t>(std::clamp(x0, 0, wmax));
  const std::size_t cx1 = static_cast<std::size_t>(std::clamp(x1, 0, wmax));
  const std::size_t cy0 = static_cast<std::size_t>(std::clamp(y0, 0, hmax));
  const std::size_t cy1 = static_cast<std::size_t>(std::clamp(y1, 0, hmax));
  const std::size_t w = src.width;
  const std::size_t c = src.channels;
  return {(cy0 * w + cx0) * c, (cy0 * w + cx1) * c,         (cy1 * w + cx0) * c,
          (cy1 * w + cx1) * c, fx - static_cast<float>(x0), fy - static_cast<float>(y0)};
}

// Every channel at (x, y) into out: sample_bilinear_u8_all of a source.
void sample_all(const Source& src, std::uint8_t* out, float x, float y) {
  const BilinearGeometry g = geometry(src, x, y);
  const Weights w = weights_of(g);
  const std::uint8_t* p = src.p;
  for (std::uint32_t k = 0; k < src.channels; ++k) {
    const float v =
        ((w.tl * static_cast<float>(p[g.top_left + k]) + w.tr * static_cast<float>(p[g.top_right + k])) +
         w.bl * static_cast<float>(p[g.bottom_left + k])) +
        w.br * static_cast<float>(p[g.bottom_right + k]);
    out[k] = to_byte(v);
  }
}

// One row of remap_bilinear with C channels (0: the source's count, read at run time), every byte of it
// written: zeros where the map has no position, else sample_all inlined with the same expressions, so
// that every byte is the same, and positions too far out for a plain floor left to it. Returns the
// pixels sampled.
template <std::uint32_t C>
std::uint64_t bilinear_row(const Source& src, const float* rc, std::uint32_t w, std::uint8_t* row) {
  const std::uint32_t c = C == 0 ? src.channels : C;
  const std::uint8_t* p = src.p;
  const std::size_t iw = src.width;
  const std::int32_t wmax = static_cast<std::int32_t>(std::min<std::uint32_t>(src.width - 1, INT32_MAX));
  const std::int32_t hmax = static_cast<std::int32_t>(std::min<std::uint32_t>(src.height - 1, INT32_MAX));
  constexpr float kPlain = 1e9f;  // |position| below this floors to an int32 whose successor is one too
  std::uint64_t sampled = 0;
  for (std::uint32_t i = 0; i < w; ++i) {
    const float x = rc[2 * i], y = rc[2 * i + 1];
    std::uint8_t* out = row + std::size_t{i} * c;
    if (std::isnan(x) || std::isnan(y)) {
      std::fill(out, out + c, std::uint8_t{0});
      continue;
    }
    ++sampled;
    const float fx = x - 0.5f, fy = y - 0.5f;
    if (!(std::fabs(fx) < kPlain && std::fabs(fy) < kPlain)) {
      sample_all(src, out, x, y);
      continue;
    }
    const auto x0 = static_cast<std::int32_t>(std::floor(fx));
    const auto y0 = static_cast<std::int32_t>(std::floor(fy));
    const auto cx0 = static_cast<std::size_t>(std::clamp(x0, 0, wmax));
    const auto cx1 = static_cast<std::size_t>(std::clamp(x0 + 1, 0, wmax));
    const auto cy0 = static_cast<std::size_t>(std::clamp(y0, 0, hmax));
    const auto cy1 = static_cast<std::size_t>(std::clamp(y0 + 1, 0, hmax));
    const float tx = fx - static_cast<float>(x0), ty = fy - static_cast<float>(y0);
    const Weights wt{(1.0f - tx) * (1.0f - ty), tx * (1.0f - ty), (1.0f - tx) * ty, tx * ty};
    const std::uint8_t* tl = p + (cy0 * iw + cx0) * c;
    const std::uint8_t* tr = p + (cy0 * iw + cx1) * c;
    const std::uint8_t* bl = p + (cy1 * iw + cx0) * c;
    const std::uint8_t* br = p + (cy1 * iw + cx1) * c;
    for (std::uint32_t k = 0; k < c; ++k) {
      const float v = ((wt.tl * static_cast<float>(tl[k]) + wt.tr * static_cast<float>(tr[k])) +
                       wt.bl * static_cast<float>(bl[k])) +
                      wt.br * static_cast<float>(br[k]);
      out[k] = to_byte(v);
    }
  }
  return sampled;
}

// The weights of eight pixels and which of them read the same column twice; bytes() is their bilinear
// bytes from the corner values as 32-bit integers, the right corners replaced by the left ones where the
// columns are the same.
struct BilinearLanes {
  __m256 tl, tr, bl, br;
  __m256i same_column;

  __attribute__((target("avx2"))) __m256i bytes(__m256i vtl, __m256i vtr, __m256i vbl, __m256i vbr) const {
    vtr = _mm256_blendv_epi8(vtr, vtl, same_column);
    vbr = _mm256_blendv_epi8(vbr, vbl, same_column);
    const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(tl, _mm256_cvtepi32_ps(vtl)),
                                                               _mm256_mul_ps(tr, _mm256_cvtepi32_ps(vtr))),
                                                 _mm256_mul_ps(bl, _mm256_cvtepi32_ps(vbl))),
                                   _mm256_mul_ps(br, _mm256_cvtepi32_ps(vbr)));
    return _mm256_cvttps_epi32(_mm256_min_ps(
        _mm256_max_ps(_mm256_add_ps(v, _mm256_set1_ps(0.5f)), _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
  }

  // Channel K of C-channel pixels whose two 8-byte row reads (left corner on) sit in t_a, t_b (top row)
  // and b_a, b_b (bottom row), pixels 0, 1, 4, 5 in the first of each and 2, 3, 6, 7 in the second: its
  // bytes, shifted to byte K of each pixel's 32 bits.
  template <int K, int C>
  __attribute__((target("avx2"))) __m256i channel(__m256i t_a, __m256i t_b, __m256i b_a, __m256i b_b) const {
    // Byte K of the left corners of both pixels of a 128-bit half, then of their right corners; a byte
    // index with the top bit set gives 0.
    constexpr char z = -128;
    const __m256i pick = _mm256_setr_epi8(K, z, z, z, 8 + K, z, z, z, C + K, z, z, z, 8 + C + K, z, z, z,  //
                                          K, z, z, z, 8 + K, z, z, z, C + K, z, z, z, 8 + C + K, z, z, z);
    const __m256i ta = _mm256_shuffle_epi8(t_a, pick), tb = _mm256_shuffle_epi8(t_b, pick);
    const __m256i ba = _mm256_shuffle_epi8(b_a, pick), bb = _mm256_shuffle_epi8(b_b, pick);
    return _mm256_slli_epi32(bytes(_mm256_unpacklo_epi64(ta, tb), _mm256_unpackhi_epi64(ta, tb),
                                   _mm256_unpacklo_epi64(ba, bb), _mm256_unpackhi_epi64(ba, bb)),
                             8 * K);
  }
};

// Eight bytes from a, then eight from b.
inline __m128i two_reads(const std::uint8_t* a, const std::uint8_t* b) {
  const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
  return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(low), reinterpret_cast<const double*>(b)));
}

// bilinear_row<C> eight pixels at a time where all eight are plain positions whose four corner reads,
// four bytes each, stay inside the image; the other groups and the last few pixels go to the one-pixel
// loop. Each lane performs the same single-precision operations in the same order, without fused
// multiply-adds, so the bytes are those of the one-pixel loop. C is 1, 3 or 4.
template <std::uint32_t C>
__attribute__((target("avx2"))) std::uint64_t bilinear_row_avx2(const Source& src, const float* rc,
                                                                std::uint32_t w, std::uint8_t* row) {
  static_assert(C == 1 || C == 3 || C == 4);
  constexpr int kRead = C == 1 ? 4 : 8;  // bytes read from a row's left corner on
  const std::size_t size = src.size;
  // Offsets are 32-bit gather indexes; an image past that size takes the one-pixel loop throughout.
  if (size > static_cast<std::size_t>(INT32_MAX) || size < kRead) return bilinear_row<C>(src, rc, w, row);
  const auto* p = reinterpret_cast<const int*>(src.p);
  const __m256i wmax = _mm256_set1_epi32(static_cast<int>(src.width - 1));
  const __m256i hmax = _mm256_set1_epi32(static_cast<int>(src.height - 1));
  const __m256i iw = _mm256_set1_epi32(static_cast<int>(src.width));
  const __m256i last_read = _mm256_set1_epi32(static_cast<int>(size) - kRead);
  const __m256i zero_i = _mm256_setzero_si256(), one_i = _mm256_set1_epi32(1), byte = _mm256_set1_epi32(0xff);
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), plain = _mm256_set1_ps(1e9f);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  std::uint64_t sampled = 0;
  std::uint32_t i = 0;
  for (; i + 8 <= w; i += 8) {
    const float* q = rc + 2 * std::size_t{i};
    const __m256 a = _mm256_loadu_ps(q), b = _mm256_loadu_ps(q + 8);
    const __m256 xs = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), 0xd8));
    const __m256 ys = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), 0xd8));
    const __m256 fx = _mm256_sub_ps(xs, half), fy = _mm256_sub_ps(ys, half);
    const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(fx, abs_mask), plain, _CMP_LT_OQ),
                                    _mm256_cmp_ps(_mm256_and_ps(fy, abs_mask), plain, _CMP_LT_OQ));
    if (_mm256_movemask_ps(ok) != 0xff) {
      sampled += bilinear_row<C>(src, q, 8, row + std::size_t{i} * C);
      continue;
    }
    const __m256 flx = _mm256_floor_ps(fx), fly = _mm256_floor_ps(fy);
    const __m256i x0 = _mm256_cvttps_epi32(flx), y0 = _mm256_cvttps_epi32(fly);
    const __m256i cx0 = _mm256_min_epi32(_mm256_max_epi32(x0, zero_i), wmax);
    const __m256i cx1 = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(x0, one_i), zero_i), wmax);
    const __m256i cy0 = _mm256_min_epi32(_mm256_max_epi32(y0, zero_i), hmax);
    const __m256i cy1 = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(y0, one_i), zero_i), hmax);
    const __m256i r0 = _mm256_mullo_epi32(cy0, iw), r1 = _mm256_mullo_epi32(cy1, iw);
    // Each pixel reads its two corners of a row in one go, from the left one on: 4 bytes for one channel,
    // 8 for more. The right corner is the next pixel unless the two clamp to the same column.
    const __m256i c = _mm256_set1_epi32(static_cast<int>(C));
    const __m256i o_t = _mm256_mullo_epi32(_mm256_add_epi32(r0, cx0), c);
    const __m256i o_b = _mm256_mullo_epi32(_mm256_add_epi32(r1, cx0), c);
    const __m256i same_column = _mm256_cmpeq_epi32(cx0, cx1);
    // The bottom row's read is the furthest.
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(o_b, last_read)) != 0) {
      sampled += bilinear_row<C>(src, q, 8, row + std::size_t{i} * C);
      continue;
    }
    const __m256 tx = _mm256_sub_ps(fx, flx), ty = _mm256_sub_ps(fy, fly);
    const __m256 mtx = _mm256_sub_ps(one, tx), mty = _mm256_sub_ps(one, ty);
    const __m256 w_tl = _mm256_mul_ps(mtx, mty), w_tr = _mm256_mul_ps(tx, mty);
    const __m256 w_bl = _mm256_mul_ps(mtx, ty), w_br = _mm256_mul_ps(tx, ty);
    const BilinearLanes lanes{w_tl, w_tr, w_bl, w_br, same_column};
    __m256i packed = zero_i;
    if constexpr (C == 1) {
      const __m256i g_t = _mm256_i32gather_epi32(p, o_t, 1), g_b = _mm256_i32gather_epi32(p, o_b, 1);
      packed = lanes.bytes(_mm256_and_si256(g_t, byte), _mm256_and_si256(_mm256_srli_epi32(g_t, 8), byte),
                           _mm256_and_si256(g_b, byte), _mm256_and_si256(_mm256_srli_epi32(g_b, 8), byte));
    } else {
      // Pixels 0, 1, 4, 5 and 2, 3, 6, 7 in two vectors of four 8-byte reads, so that interleaving their
      // 64-bit halves restores the order. Plain loads: gathers are slower on some processors.
      alignas(32) int ot[8], ob[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(ot), o_t);
      _mm256_store_si256(reinterpret_cast<__m256i*>(ob), o_b);
      const auto* bp = reinterpret_cast<const std::uint8_t*>(p);
      const __m256i t_a =
          _mm256_setr_m128i(two_reads(bp + ot[0], bp + ot[1]), two_reads(bp + ot[4], bp + ot[5]));
      const __m256i t_b =
          _mm256_setr_m128i(two_reads(bp + ot[2], bp + ot[3]), two_reads(bp + ot[6], bp + ot[7]));
      const __m256i b_a =
          _mm256_setr_m128i(two_reads(bp + ob[0], bp + ob[1]), two_reads(bp + ob[4], bp + ob[5]));
      const __m256i b_b =
          _mm256_setr_m128i(two_reads(bp + ob[2], bp + ob[3]), two_reads(bp + ob[6], bp + ob[7]));
      packed = lanes.channel<0, C>(t_a, t_b, b_a, b_b);
      packed = _mm256_or_si256(packed, lanes.channel<1, C>(t_a, t_b, b_a, b_b));
      packed = _mm256_or_si256(packed, lanes.channel<2, C>(t_a, t_b, b_a, b_b));
      if constexpr (C == 4) packed = _mm256_or_si256(packed, lanes.channel<3, C>(t_a, t_b, b_a, b_b));
    }
    std::uint8_t* o = row + std::size_t{i} * C;
    if constexpr (C == 4) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), packed);
    } else if constexpr (C == 3) {
      // Three bytes of each pixel, twelve to a 128-bit half, then the halves' twelve side by side.
      const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1,
                                               2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
      const __m256i joined = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, squeeze),
                                                         _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(joined));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(joined, 1));
    } else {
      const __m128i w16 =
          _mm_packus_epi32(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(w16, w16));
    }
    sampled += 8;
  }
  if (i < w) sampled += bilinear_row<C>(src, rc + 2 * std::size_t{i}, w - i, row + std::size_t{i} * C);
  return sampled;
}

template <std::uint32_t C>
std::uint64_t fast_row(const Source& src, const float* rc, std::uint32_t w, std::uint8_t* row, bool avx2) {
  return avx2 ? bilinear_row_avx2<C>(src, rc, w, row) : bilinear_row<C>(src, rc, w, row);
}

}  // namespace bilinear_row_local

BilinearGeometry bilinear_geometry(const ImageU8& image, float x, float y) {
  ORVANE_CHECK(has_pixels(image), "bilinear sampling needs an image with pixels");
  return bilinear_row_local::geometry(
      {image.bytes().data(), image.bytes().size(), image.width(), image.height(), image.channels()}, x, y);
}

void sample_bilinear_u8_all(const ImageU8& image, std::span<std::uint8_t> out, float x, float y) {
  ORVANE_CHECK(out.size() >= image.channels(), "output pixel shorter than the channel count");
  ORVANE_CHECK(has_pixels(image), "bilinear sampling needs an image with pixels");
  bilinear_row_local::sample_all(
      {image.bytes().data(), image.bytes().size(), image.width(), image.height(), image.channels()},
      out.data(), x, y);
}

std::vector<std::uint8_t> remap_rows(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                     const std::function<void(std::uint32_t, std::span<std::uint8_t>)>& row_kernel) {
  return row_rule::fill_rows<std::uint8_t>(width, height, std::size_t{width} * channels, row_kernel);
}

void remap_bilinear_into(const ImageU8Ref& image, const WarpMap& warp, std::span<std::uint8_t> out) {
  const std::uint32_t w = warp.width(), h = warp.height(), c = image.channels;
  ORVANE_CHECK(image.bytes.size() == std::uint64_t{image.width} * image.height * c,
               "image bytes other than width·height·channels");
  ORVANE_CHECK(out.size() == std::uint64_t{w} * h * c,
               "remap output other than the map's pixels times channels");
  const bool usable = image.width > 0 && image.height > 0;
  const bool prof_on = profiling::enabled();
  const bool avx2 = orvane_core_base::numeric::use_avx2_fma();
  const bilinear_row_local::Source src{image.bytes.data(), image.bytes.size(), image.width, image.height, c};
  const float* coords = warp.coordinates().data();
  const std::size_t row_len = std::size_t{w} * c;
  row_rule::for_each_row(w, h, [&](std::uint32_t r) {
    std::uint8_t* row = out.data() + row_len * r;
    if (!usable) {
      std::fill(row, row + row_len, std::uint8_t{0});
      return;
    }
    RowCounts counts;
    const float* rc = coords + 2 * std::size_t{r} * w;
    switch (c) {
      case 1:
        counts.sampled = bilinear_row_local::fast_row<1>(src, rc, w, row, avx2);
        break;
      case 3:
        counts.sampled = bilinear_row_local::fast_row<3>(src, rc, w, row, avx2);
        break;
      case 4:
        counts.sampled = bilinear_row_local::fast_row<4>(src, rc, w, row, avx2);
        break;
      default:
        counts.sampled = bilinear_row_local::bilinear_row<0>(src, rc, w, row);
    }
    if (prof_on) {
      counts.taps = counts.sampled * c;
      counts.flush(false);
    }
  });
  count_call(warp);
}

ImageU8 remap_bilinear(const ImageU8& image, const WarpMap& warp) {
  std::vector<std::uint8_t> bytes(std::size_t{warp.width()} * warp.height() * image.channels());
  remap_bilinear_into({image.bytes(), image.width(), image.height(), image.channels()}, warp, bytes);
  return ImageU8(warp.width(), warp.height(), image.channels(), std::move(bytes));
}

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

ImageU8 remap_aniso_with_pyramid(const ImageU8Pyramid& pyramid, const WarpMap& warp, std::uint32_t max_anisotropy) {
  ORVANE_CHECK(warp.has_svd(), kAnisoNeedsSvd);
  const std::uint32_t w = warp.width(), h = warp.height(), c = pyramid[0].channels();
  const std::size_t levels = pyramid.size();
  const bool prof_on = profiling::enabled();
  const float* coords = warp.coordinates().data();
  const auto* svd = warp.svd();
  auto bytes = remap_rows(w, h, c, [&](std::uint32_t r, std::span<std::uint8_t> row) {
    RowCounts counts;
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
      if (!has_pixels(pyramid[fp.l0]) || (fp.f > 0.0f && !has_pixels(pyramid[fp.l1]))) continue;
      std::fill(acc.begin(), acc.end(), 0.0f);
      aniso_taps<false>(pyramid, fp, x, y, sigma1, {svd->direction[2 * p], svd->direction[2 * p + 1]}, c,
                        scratch.data(), acc.data(), unused.data(), unused.data());
      const float n = static_cast<float>(fp.n);
      for (std::uint32_t k = 0; k < c; ++k)
        out[k] = to_byte((1.0f - fp.f) * (acc[k] / n) + fp.f * (acc[c + k] / n));
      ++counts.sampled;
      ++counts.multi;
      counts.sum_n += fp.n;
      counts.taps += std::uint64_t{fp.n} * c * (fp.f > 0.0f ? 2 : 1);
    }
    if (prof_on) counts.flush(true);
  });
  count_call(warp);
  return ImageU8(w, h, c, std::move(bytes));
}

ImageU8 remap_aniso(const ImageU8& image, const WarpMap& warp, std::uint32_t max_anisotropy) {
  ORVANE_CHECK(warp.has_svd(), kAnisoNeedsSvd);
  const std::uint32_t m = std::max(std::min(image.width(), image.height()), 1u);
  const std::size_t levels = std::max<std::size_t>(std::bit_width(m) - 1, 1) + 1;
  return remap_aniso_with_pyramid(ImageU8Pyramid::build(image, levels), warp, max_anisotropy);
}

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

void sample_bilinear_with_grad_u8_all(const ImageU8& image, std::span<float> values, std::span<float> grad_x,
                                      std::span<float> grad_y, float x, float y) {
  const std::uint32_t c = image.channels();
  ORVANE_CHECK(values.size() >= c && grad_x.size() >= c && grad_y.size() >= c,
               "output slices shorter than the channel count");
  grad_values(image, x, y, values.data(), grad_x.data(), grad_y.data());
}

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
        if (std::isnan(x) || std::isnan(y) || !usable) continue;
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
        if (has_pixels(pyramid[0])) grad_values(pyramid[0], x, y, v, gx, gy);
        continue;
      }
      const Footprint fp = footprint(sigma1, svd->minor[p], levels, max_anisotropy);
      if (!has_pixels(pyramid[fp.l0]) || (fp.f > 0.0f && !has_pixels(pyramid[fp.l1]))) continue;
      std::fill(av.begin(), av.end(), 0.0f);
      std::fill(agx.begin(), agx.end(), 0.0f);
      std::fill(agy.begin(), agy.end(), 0.0f);
      aniso_taps<true>(pyramid, fp, x, y, sigma1, {svd->direction[2 * p], svd->direction[2 * p + 1]}, c,
                       scratch.data(), av.data(), agx.data(), agy.data());
      const float n = static_cast<float>(fp.n);
      for (std::uint32_t k = 0; k < c; ++k) {
        v[k] = (1.0f - fp.f) * (av[k] / n) + fp.f * (av[c + k] / n);
        gx[k] = (1.0f - fp.f) * (agx[k] / n) + fp.f * (agx[c + k] / n);
        gy[k] = (1.0f - fp.f) * (agy[k] / n) + fp.f * (agy[c + k] / n);
      }
    }
  });
}

}  // namespace orvane_core::camera::remap
