#include "orvane_core/patch/self_similarity/overlap.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"
#include "orvane_core_base/numeric/constants.hpp"

namespace orvane_core::patch::self_similarity {

using orvane_core_base::numeric::add_fits;
using orvane_core_base::numeric::checked_add;
using orvane_core_base::numeric::checked_mul;
using orvane_core_base::numeric::mul_fits;

namespace {

using orvane_core_base::numeric::kNaN;
// 2⁻⁴⁶: the relative rounding the tables and the single-precision pass leave in a variance sum.
constexpr double kFloorScale = 1.0 / 70368744177664.0;

[[noreturn]] void stop(const std::string& message) { ::orvane::contract_violation(message.c_str()); }

// (2r + 1)², without wrapping.
std::size_t shift_count(std::size_t r) {
  std::size_t side = 0, count = 0;
  if (!add_fits(r, r, side) || !add_fits(side, 1, side) || !mul_fits(side, side, count))
    stop(fmt::format("zncc_self_similarity: r = {} gives more shifts than a size can count", r));
  return count;
}

void check_tile(const PatchTile& tile) {
  if (tile.channels < 1 || tile.channels > 3)
    stop(fmt::format("PatchTile: {} channels, expected 1 to 3 colour channels", tile.channels));
  std::size_t samples = 0, values = 0;
  if (!mul_fits(tile.width, tile.height, samples) || !mul_fits(samples, tile.channels, values))
    stop(fmt::format("PatchTile: a {}×{}×{} tile has more values than a size can count", tile.width,
                     tile.height, tile.channels));
  if (tile.planes.size() != values)
    stop(fmt::format("PatchTile: a {}×{}×{} tile has {} values, not {} (left: {}, right: {})", tile.width,
                     tile.height, tile.channels, values, tile.planes.size(), tile.planes.size(), values));
}

void check_flags(const PatchTile& tile, std::optional<std::span<const std::uint8_t>> flags) {
  if (!flags) return;
  const std::size_t samples = tile.width * tile.height;
  if (flags->size() != samples)
    stop(fmt::format(
        "zncc_self_similarity overlap: a {}×{} tile needs {} data flags, not {} (left: {}, right: {})",
        tile.width, tile.height, samples, flags->size(), flags->size(), samples));
}

// Whether a template lies inside a W × H tile, without wrapping.
bool fits_in(const TemplateRect& t, std::size_t w, std::size_t h) {
  std::size_t right = 0, bottom = 0;
  return add_fits(t.x0, t.w, right) && add_fits(t.y0, t.h, bottom) && right <= w && bottom <= h;
}

void check_template(const TemplateRect& t, std::size_t w, std::size_t h) {
  ORVANE_CHECK(t.w > 0 && t.h > 0 && fits_in(t, w, h),
               "zncc_self_similarity overlap: the template does not fit in the tile");
}

bool use_masked(std::optional<std::span<const std::uint8_t>> flags) {
  return flags && std::any_of(flags->begin(), flags->end(), [](std::uint8_t f) { return f == 0; });
}

// The overlap of a template with its partner at (dx, dy) in a W × H tile: the template columns and rows
// whose partner lies inside the tile. Empty when either range is.
struct Overlap {
  std::int64_t x0, x1, y0, y1;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

inline Overlap overlap_of(const TemplateRect& t, std::int64_t dx, std::int64_t dy, std::size_t w,
                          std::size_t h) {
  const auto x0 = static_cast<std::int64_t>(t.x0), y0 = static_cast<std::int64_t>(t.y0);
  const auto tw = static_cast<std::int64_t>(t.w), th = static_cast<std::int64_t>(t.h);
  const auto W = static_cast<std::int64_t>(w), H = static_cast<std::int64_t>(h);
  return {std::max(x0, -dx), std::min(x0 + tw, W - dx), std::max(y0, -dy), std::min(y0 + th, H - dy)};
}

// Every element of `out` is written: it is sized without being cleared.
void centred_planes_into(const PatchTile& tile, std::optional<std::span<const std::uint8_t>> flags,
                         std::vector<double>& out) {
  const std::size_t samples = tile.width * tile.height;
  out.resize(tile.channels * samples);
  for (std::size_t c = 0; c < tile.channels; ++c) {
    const float* plane = tile.planes.data() + c * samples;
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < samples; ++i) {
      if (flags && (*flags)[i] == 0) continue;
      sum += static_cast<double>(plane[i]);
      ++count;
    }
    // Without data the raw values stay as they are; they are never read.
    const double mean = flags ? (count > 0 ? sum / static_cast<double>(count) : 0.0)
                              : sum / static_cast<double>(std::max<std::size_t>(samples, 1));
    for (std::size_t i = 0; i < samples; ++i) out[c * samples + i] = static_cast<double>(plane[i]) - mean;
  }
}

std::vector<double> centred_planes(const PatchTile& tile,
                                   std::optional<std::span<const std::uint8_t>> flags) {
  std::vector<double> out;
  centred_planes_into(tile, flags, out);
  return out;
}

SelfSimilarity no_reading(std::size_t r, std::size_t count) {
  SelfSimilarity s;
  s.surface.assign(count, kNaN);
  s.ellipse.axes = {kNaN, kNaN};
  s.ellipse.axes_is_at_least = {false, false};
  s.ellipse.major_angle = kNaN;
  s.ellipse.matrix = {{{kNaN, kNaN}, {kNaN, kNaN}}};
  s.radius = kNaN;
  s.tolerance = kNaN;
  (void)r;
  return s;
}

SelfSimilarity no_texture(std::size_t r, std::size_t count) {
  const double rf = static_cast<double>(r);
  SelfSimilarity s;
  s.surface.assign(count, kNaN);
  s.ellipse.axes = {rf, rf};
  s.ellipse.axes_is_at_least = {true, true};
  s.ellipse.major_angle = kNaN;
  s.ellipse.matrix = {{{rf * rf, 0.0}, {0.0, rf * rf}}};
  s.radius = rf;
  s.tolerance = std::numeric_limits<double>::infinity();
  return s;
}

// Fields of a tile with `channels` colour planes: n, then five per channel.
std::size_t fields_of(std::size_t channels) { return 1 + 5 * channels; }

// The per-shift sums of one template, one array per field so that the lookups and the judging run four
// shifts at a time. Each array is `stride` long: the shift count rounded up to whole four-lane groups, the
// padding zero (an empty overlap).
struct ShiftSums {
  std::size_t count = 0;
  std::size_t stride = 0;
  std::size_t channels = 0;
  double* data = nullptr;  // fields_of(channels)·stride: n, then Σt, Σs, Σt², Σs², Σt·s per channel
  double* n() const { return data; }
  // Field k (0 Σt, 1 Σs, 2 Σt², 3 Σs², 4 Σt·s) of channel c.
  double* field(std::size_t c, std::size_t k) const { return data + (1 + 5 * c + k) * stride; }
};

std::size_t lanes_of(std::size_t count) {
  return checked_mul(checked_add(count, 3, "self-similarity sums") / 4, 4, "self-similarity sums");
}

// Storage for `templates` ShiftSums of `count` shifts, zero-filled; with `cleared` false left as it
// was, for writers that fill every value.
struct SumsStore {
  std::vector<double> values;
  std::size_t count = 0, stride = 0, channels = 0;
  SumsStore(std::size_t templates, std::size_t shift_count, std::size_t channel_count,
            std::vector<double> storage = {}, bool cleared = true)
      : values(std::move(storage)),
        count(shift_count),
        stride(lanes_of(shift_count)),
        channels(channel_count) {
    ORVANE_CHECK(channels <= 3, "zncc_self_similarity judge: more than three channels");
    const std::size_t size = checked_mul(checked_mul(templates, fields_of(channels), "self-similarity sums"),
                                         stride, "self-similarity sums");
    if (cleared)
      values.assign(size, 0.0);
    else
      values.resize(size);
  }
  ShiftSums at(std::size_t i) {
    return {count, stride, channels, values.data() + i * fields_of(channels) * stride};
  }
};

void to_fields(std::span<const Sums> in, const ShiftSums& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    out.n()[i] = in[i].n;
    for (std::size_t c = 0; c < out.channels; ++c) {
      const ChannelSums& ch = in[i].channel[c];
      out.field(c, 0)[i] = ch.t;
      out.field(c, 1)[i] = ch.s;
      out.field(c, 2)[i] = ch.tt;
      out.field(c, 3)[i] = ch.ss;
      out.field(c, 4)[i] = ch.ts;
    }
  }
}

std::vector<Sums> from_fields(const ShiftSums& in) {
  std::vector<Sums> out(in.count);
  for (std::size_t i = 0; i < in.count; ++i) {
    out[i].n = in.n()[i];
    for (std::size_t c = 0; c < in.channels; ++c) {
      ChannelSums& ch = out[i].channel[c];
      ch.t = in.field(c, 0)[i];
      ch.s = in.field(c, 1)[i];
      ch.tt = in.field(c, 2)[i];
      ch.ss = in.field(c, 3)[i];
      ch.ts = in.field(c, 4)[i];
    }
  }
  return out;
}

// The overlap of a template with its partner at every shift, as table corners: per shift, the corners of
// the template's side (top-left, top-right, bottom-left, bottom-right), then the partner's, one array per
// corner, and the pair count (0 for an empty overlap, whose corners are 0). It depends on the template, r
// and the tile's size only.
struct OverlapGeometry {
  // Four shifts that the vector lookups take together. Along a row of shifts every corner moves by at most
  // one sample per shift, so four shifts of one row read each corner from one window of four table values:
  // `base` is the window's first, `lanes` picks each shift's value from it (as pairs of 32-bit lanes).
  struct Group {
    std::size_t start = 0;  // the first of the four shifts
    bool windowed = false;  // all four overlaps non-empty and every corner inside its window
    std::array<std::size_t, 8> base{};
    std::array<std::array<std::int32_t, 8>, 8> lanes{};
  };
  std::size_t stride = 0;
  std::vector<std::size_t> corners;  // 8·stride
  std::vector<double> pairs;         // stride
  std::vector<Group> groups;         // they cover every shift, some shifts twice
  const std::size_t* corner(std::size_t j) const { return corners.data() + j * stride; }
};

// The groups of four shifts: each row's shifts in fours, the last four of a row ending at its end, or with
// rows shorter than four, four shifts in order whatever their rows.
void overlap_groups(std::size_t r, std::size_t table, OverlapGeometry& g) {
  const std::size_t k = 2 * r + 1, count = k * k;
  std::vector<std::size_t> starts;
  if (k < 4) {
    for (std::size_t i = 0; i < count; i += 4) starts.push_back(i);
  } else {
    for (std::size_t row = 0; row < k; ++row) {
      for (std::size_t x = 0; x + 4 <= k; x += 4) starts.push_back(row * k + x);
      if (k % 4 != 0) starts.push_back(row * k + k - 4);
    }
  }
  g.groups.assign(starts.size(), {});
  for (std::size_t gi = 0; gi < starts.size(); ++gi) {
    OverlapGeometry::Group& grp = g.groups[gi];
    grp.start = starts[gi];
    grp.windowed = grp.start + 4 <= count;
    for (std::size_t l = 0; l < 4 && grp.windowed; ++l) grp.windowed = g.pairs[grp.start + l] > 0.0;
    for (std::size_t j = 0; j < 8 && grp.windowed; ++j) {
      const std::size_t* c = g.corner(j) + grp.start;
      const std::size_t lo = std::min({c[0], c[1], c[2], c[3]}), hi = std::max({c[0], c[1], c[2], c[3]});
      // The window stays inside the table (it holds at least 4 values).
      const std::size_t base = std::min(lo, table - 4);
      grp.windowed = hi - base < 4;
      grp.base[j] = base;
      for (std::size_t l = 0; l < 4; ++l) {
        grp.lanes[j][2 * l] = static_cast<std::int32_t>(2 * (c[l] - base));
        grp.lanes[j][2 * l + 1] = static_cast<std::int32_t>(2 * (c[l] - base) + 1);
      }
    }
  }
}

void overlap_geometry(const TemplateRect& t, std::size_t r, std::size_t width, std::size_t height,
                      std::size_t stride, OverlapGeometry& g) {
  g.stride = stride;
  g.corners.assign(checked_mul(8, stride, "self-similarity sums"), 0);
  g.pairs.assign(stride, 0.0);
  const std::size_t tw = width + 1;
  const auto ri = static_cast<std::int64_t>(r);
  std::size_t i = 0;
  for (std::int64_t dy = -ri; dy <= ri; ++dy) {
    for (std::int64_t dx = -ri; dx <= ri; ++dx, ++i) {
      const Overlap o = overlap_of(t, dx, dy, width, height);
      if (o.empty()) continue;
      const auto x0 = static_cast<std::size_t>(o.x0), x1 = static_cast<std::size_t>(o.x1);
      const auto y0 = static_cast<std::size_t>(o.y0), y1 = static_cast<std::size_t>(o.y1);
      g.pairs[i] = static_cast<double>(x1 - x0) * static_cast<double>(y1 - y0);
      const std::array<std::size_t, 4> k{y0 * tw + x0, y0 * tw + x1, y1 * tw + x0, y1 * tw + x1};
      // Both rectangles lie inside the tile by construction of the overlap, so the partner's corners are
      // the template's moved by dy rows and dx columns (the offset wraps as unsigned, the sum does not).
      const auto moved = static_cast<std::size_t>(dy * static_cast<std::int64_t>(tw) + dx);
      for (std::size_t j = 0; j < 4; ++j) {
        g.corners[j * stride + i] = k[j];
        g.corners[(4 + j) * stride + i] = k[j] + moved;
      }
    }
  }
  overlap_groups(r, tw * (height + 1), g);
}

// Scratch of the dense sums, reused from template to template.
struct DenseScratch {
  std::vector<float> plane;
  std::vector<float> band;
  std::vector<double> cross;  // channels·stride cross sums in shift order
};

// `rows` runs of plane samples, `len` long and `src_stride` and `dst_stride` apart: (centred value −
// template mean) rounded to f32.
void fill_runs_scalar(const double* src, std::size_t src_stride, float* dst, std::size_t dst_stride,
                      std::size_t rows, std::size_t len, double mean) {
  for (std::size_t y = 0; y < rows; ++y, src += src_stride, dst += dst_stride)
    for (std::size_t i = 0; i < len; ++i) dst[i] = static_cast<float>(src[i] - mean);
}

// A band's single-precision cross sums added into the double ones.
void add_band_scalar(const float* band, std::size_t count, double* cross) {
  for (std::size_t i = 0; i < count; ++i) cross[i] += static_cast<double>(band[i]);
}

#pragma GCC push_options
#pragma GCC target("avx2")
void fill_runs_avx2(const double* src, std::size_t src_stride, float* dst, std::size_t dst_stride,
                    std::size_t rows, std::size_t len, double mean) {
  const __m256d m = _mm256_set1_pd(mean);
  const __m128d m2 = _mm256_castpd256_pd128(m);
  for (std::size_t y = 0; y < rows; ++y, src += src_stride, dst += dst_stride) {
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      _mm_storeu_ps(dst + i, _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_loadu_pd(src + i), m)));
      _mm_storeu_ps(dst + i + 4, _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_loadu_pd(src + i + 4), m)));
    }
    if (i + 4 <= len) {
      _mm_storeu_ps(dst + i, _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_loadu_pd(src + i), m)));
      i += 4;
    }
    // Two values go through the low half of a register, whose upper floats are not stored.
    if (i + 2 <= len) {
      _mm_storel_pi(reinterpret_cast<__m64*>(dst + i), _mm_cvtpd_ps(_mm_sub_pd(_mm_loadu_pd(src + i), m2)));
      i += 2;
    }
    if (i < len) dst[i] = static_cast<float>(src[i] - mean);
  }
}

void add_band_avx2(const float* band, std::size_t count, double* cross) {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4)
    _mm256_storeu_pd(cross + i,
                     _mm256_add_pd(_mm256_loadu_pd(cross + i), _mm256_cvtps_pd(_mm_loadu_ps(band + i))));
  for (; i < count; ++i) cross[i] += static_cast<double>(band[i]);
}
#pragma GCC pop_options

// The table lookups of every shift, one shift at a time.
void lookups_scalar(const Dense& d, const OverlapGeometry& g, const DenseScratch& sc,
                    const std::array<double, 3>& mean, const ShiftSums& out) {
  const std::size_t table = (d.width + 1) * (d.height + 1);
  // Empty overlaps and the padding lanes are written as zeros: the sums need no clearing beforehand.
  for (std::size_t i = 0; i < out.stride; ++i) {
    const double n = i < out.count ? g.pairs[i] : 0.0;
    if (n == 0.0) {
      out.n()[i] = 0.0;
      for (std::size_t c = 0; c < d.channels; ++c)
        for (std::size_t f = 0; f < 5; ++f) out.field(c, f)[i] = 0.0;
      continue;
    }
    out.n()[i] = n;
    std::array<std::size_t, 8> k;
    for (std::size_t j = 0; j < 8; ++j) k[j] = g.corner(j)[i];
    for (std::size_t c = 0; c < d.channels; ++c) {
      const double* s = d.sum_table.data() + c * table;
      const double* q = d.square_table.data() + c * table;
      const double st = s[k[3]] - s[k[2]] - s[k[1]] + s[k[0]];
      const double stt = q[k[3]] - q[k[2]] - q[k[1]] + q[k[0]];
      const double ss = s[k[7]] - s[k[6]] - s[k[5]] + s[k[4]];
      const double sss = q[k[7]] - q[k[6]] - q[k[5]] + q[k[4]];
      double tt = stt, sq = sss;
      if (tt - st * st / n <= d.floors[c]) tt = st * st / n;
      if (sq - ss * ss / n <= d.floors[c]) sq = ss * ss / n;
      out.field(c, 0)[i] = st;
      out.field(c, 1)[i] = ss;
      out.field(c, 2)[i] = tt;
      out.field(c, 3)[i] = sq;
      out.field(c, 4)[i] = sc.cross[c * out.stride + i] + mean[c] * (st + ss) - n * mean[c] * mean[c];
    }
  }
}

#pragma GCC push_options
#pragma GCC target("avx2")
// One rectangle's sum for four shifts, lane by lane with the four lookups in the scalar order (built in
// registers: a round trip through memory would stall on store forwarding, and gathers are slower here).
static inline __m256d rect_lanes_avx2(const double* tab, const std::size_t* const* k, std::size_t i) {
  double lane[4];
  for (std::size_t l = 0; l < 4; ++l)
    lane[l] = tab[k[3][i + l]] - tab[k[2][i + l]] - tab[k[1][i + l]] + tab[k[0][i + l]];
  return _mm256_setr_pd(lane[0], lane[1], lane[2], lane[3]);
}

// The same for a windowed group, for the T tables `tab` at once: each corner's four values picked from its
// window, its lane picks read once for all tables; the corners combine in the scalar order.
static inline __m256d corner_avx2(const double* tab, std::size_t base, __m256i lanes) {
  return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_loadu_pd(tab + base)), lanes));
}

template <std::size_t T>
static inline void rect_windows_avx2(const double* const* tab, const OverlapGeometry::Group& grp,
                                     std::size_t j, __m256d* out) {
  __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(grp.lanes[j + 3].data()));
#pragma GCC unroll 6
  for (std::size_t t = 0; t < T; ++t) out[t] = corner_avx2(tab[t], grp.base[j + 3], lanes);
  lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(grp.lanes[j + 2].data()));
#pragma GCC unroll 6
  for (std::size_t t = 0; t < T; ++t) out[t] = _mm256_sub_pd(out[t], corner_avx2(tab[t], grp.base[j + 2], lanes));
  lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(grp.lanes[j + 1].data()));
#pragma GCC unroll 6
  for (std::size_t t = 0; t < T; ++t) out[t] = _mm256_sub_pd(out[t], corner_avx2(tab[t], grp.base[j + 1], lanes));
  lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(grp.lanes[j].data()));
#pragma GCC unroll 6
  for (std::size_t t = 0; t < T; ++t) out[t] = _mm256_add_pd(out[t], corner_avx2(tab[t], grp.base[j], lanes));
}

// The same, four shifts at a time; every lane takes the scalar operations in their order, so the bits agree.
template <std::size_t C>
void lookups_avx2(const Dense& d, const OverlapGeometry& g, const DenseScratch& sc,
                  const std::array<double, 3>& mean, const ShiftSums& out) {
  const std::size_t table = (d.width + 1) * (d.height + 1);
  // Each channel's sum table, then its square table.
  const double* tabs[2 * C];
  for (std::size_t c = 0; c < C; ++c) {
    tabs[2 * c] = d.sum_table.data() + c * table;
    tabs[2 * c + 1] = d.square_table.data() + c * table;
  }
  const __m256d zero = _mm256_setzero_pd();
  // Empty overlaps' corners are 0, a sample inside the tables.
  std::array<const std::size_t*, 8> k;
  for (std::size_t j = 0; j < 8; ++j) k[j] = g.corner(j);
  // The padding lanes, which no group need cover, are zeros: the sums need no clearing beforehand.
  for (std::size_t i = out.count; i < out.stride; ++i) {
    out.n()[i] = 0.0;
    for (std::size_t c = 0; c < d.channels; ++c)
      for (std::size_t f = 0; f < 5; ++f) out.field(c, f)[i] = 0.0;
  }
  for (const OverlapGeometry::Group& grp : g.groups) {
    const std::size_t i = grp.start;
    const __m256d n = _mm256_loadu_pd(g.pairs.data() + i);
    const __m256d full = _mm256_cmp_pd(n, zero, _CMP_NEQ_OQ);
    if (_mm256_movemask_pd(full) == 0) {
      // Four empty overlaps: zeros.
      _mm256_storeu_pd(out.n() + i, zero);
      for (std::size_t c = 0; c < d.channels; ++c)
        for (std::size_t f = 0; f < 5; ++f) _mm256_storeu_pd(out.field(c, f) + i, zero);
      continue;
    }
    _mm256_storeu_pd(out.n() + i, n);
    // The template's and the partner's rectangles of every table.
    __m256d own[2 * C], partner[2 * C];
    if (grp.windowed) {
      rect_windows_avx2<2 * C>(tabs, grp, 0, own);
      rect_windows_avx2<2 * C>(tabs, grp, 4, partner);
    } else {
      for (std::size_t t = 0; t < 2 * C; ++t) {
        own[t] = rect_lanes_avx2(tabs[t], k.data(), i);
        partner[t] = rect_lanes_avx2(tabs[t], k.data() + 4, i);
      }
    }
#pragma GCC unroll 3
    for (std::size_t c = 0; c < C; ++c) {
      const __m256d st = own[2 * c], stt = own[2 * c + 1], ss = partner[2 * c], sss = partner[2 * c + 1];
      const __m256d floor = _mm256_set1_pd(d.floors[c]);
      const __m256d t_flat = _mm256_div_pd(_mm256_mul_pd(st, st), n);
      const __m256d s_flat = _mm256_div_pd(_mm256_mul_pd(ss, ss), n);
      const __m256d tt =
          _mm256_blendv_pd(stt, t_flat, _mm256_cmp_pd(_mm256_sub_pd(stt, t_flat), floor, _CMP_LE_OQ));
      const __m256d sq =
          _mm256_blendv_pd(sss, s_flat, _mm256_cmp_pd(_mm256_sub_pd(sss, s_flat), floor, _CMP_LE_OQ));
      const __m256d m = _mm256_set1_pd(mean[c]);
      const __m256d ts = _mm256_sub_pd(_mm256_add_pd(_mm256_loadu_pd(sc.cross.data() + c * out.stride + i),
                                                     _mm256_mul_pd(m, _mm256_add_pd(st, ss))),
                                       _mm256_mul_pd(_mm256_mul_pd(n, m), m));
      // Empty overlaps keep their zeros.
      _mm256_storeu_pd(out.field(c, 0) + i, _mm256_and_pd(st, full));
      _mm256_storeu_pd(out.field(c, 1) + i, _mm256_and_pd(ss, full));
      _mm256_storeu_pd(out.field(c, 2) + i, _mm256_and_pd(tt, full));
      _mm256_storeu_pd(out.field(c, 3) + i, _mm256_and_pd(sq, full));
      _mm256_storeu_pd(out.field(c, 4) + i, _mm256_and_pd(ts, full));
    }
  }
}
#pragma GCC pop_options

// The dense overlap sums of one template, whose overlaps `g` holds, into `out`.
void dense_sums(const Dense& d, const TemplateRect& t, std::size_t r, const OverlapGeometry& g,
                const ShiftSums& out, DenseScratch& sc) {
  check_template(t, d.width, d.height);
  const std::size_t count = shift_count(r);
  ORVANE_CHECK(out.count == count && out.channels == d.channels,
               "zncc_self_similarity overlap: the sums are not one per shift");
  const std::size_t k = 2 * r + 1;
  const std::size_t stride =
      checked_add(checked_add(t.w, 2 * r, "self-similarity plane"), 8, "self-similarity plane");
  const std::size_t rows = checked_add(t.h, 2 * r, "self-similarity plane");
  sc.plane.resize(checked_mul(stride, rows, "self-similarity plane"));
  sc.band.resize(count);
  // All-zero bytes are +0.0: cleared as bytes, which is quicker than value by value.
  sc.cross.resize(checked_mul(d.channels, out.stride, "self-similarity sums"));
  std::memset(sc.cross.data(), 0, sc.cross.size() * sizeof(double));
  std::array<double, 3> mean{0.0, 0.0, 0.0};
  const bool vector = orvane_core_base::numeric::use_avx2_fma();
  const bool avx2 = r <= 3 && vector;
  const std::size_t samples = d.width * d.height;
  const auto ri = static_cast<std::int64_t>(r);
  // The plane's columns px map to tile columns x0 − r + px; those inside the tile are [px_lo, px_hi), and
  // its rows py to tile rows y0 − r + py, those inside [py_lo, py_hi). Every channel writes the same
  // samples, so the rest is cleared once.
  const auto x_first = static_cast<std::int64_t>(t.x0) - ri, y_first = static_cast<std::int64_t>(t.y0) - ri;
  const auto px_lo = static_cast<std::size_t>(std::max<std::int64_t>(0, -x_first));
  const auto px_hi = static_cast<std::size_t>(std::min<std::int64_t>(
      static_cast<std::int64_t>(t.w + 2 * r), static_cast<std::int64_t>(d.width) - x_first));
  const auto py_lo = static_cast<std::size_t>(std::max<std::int64_t>(0, -y_first));
  const auto py_hi = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(rows), static_cast<std::int64_t>(d.height) - y_first));
  std::fill(sc.plane.begin(), sc.plane.end(), 0.0f);
  for (std::size_t c = 0; c < d.channels; ++c) {
    mean[c] = d.rect_sums(c, t.x0, t.y0, t.w, t.h).first / static_cast<double>(t.w * t.h);
    if (px_hi > px_lo && py_hi > py_lo) {
      const double* src = d.centred.data() + c * samples +
                          static_cast<std::size_t>(y_first + static_cast<std::int64_t>(py_lo)) * d.width +
                          static_cast<std::size_t>(x_first + static_cast<std::int64_t>(px_lo));
      float* dst = sc.plane.data() + py_lo * stride + px_lo;
      if (vector)
        fill_runs_avx2(src, d.width, dst, stride, py_hi - py_lo, px_hi - px_lo, mean[c]);
      else
        fill_runs_scalar(src, d.width, dst, stride, py_hi - py_lo, px_hi - px_lo, mean[c]);
    }
    for (std::size_t start = 0; start < t.h; start += 8) {
      const TemplateRect b{r, r + start, t.w, std::min<std::size_t>(8, t.h - start)};
      if (avx2) {
        check_bounds(sc.plane.size(), stride, b, r, sc.band.size());
        switch (k) {
          case 1:
            cross_sums_avx2<1>(sc.plane, stride, b, sc.band);
            break;
          case 3:
            cross_sums_avx2<3>(sc.plane, stride, b, sc.band);
            break;
          case 5:
            cross_sums_avx2<5>(sc.plane, stride, b, sc.band);
            break;
          default:
            cross_sums_avx2<7>(sc.plane, stride, b, sc.band);
            break;
        }
      } else {
        cross_sums_scalar(sc.plane, stride, b, r, sc.band);
      }
      double* cross = sc.cross.data() + c * out.stride;
      if (vector)
        add_band_avx2(sc.band.data(), count, cross);
      else
        add_band_scalar(sc.band.data(), count, cross);
    }
  }

  ORVANE_CHECK(g.stride == out.stride && g.pairs.size() == out.stride,
               "zncc_self_similarity overlap: the overlaps are not one per shift");
  if (vector)
    switch (d.channels) {
      case 1:
        lookups_avx2<1>(d, g, sc, mean, out);
        break;
      case 2:
        lookups_avx2<2>(d, g, sc, mean, out);
        break;
      default:
        lookups_avx2<3>(d, g, sc, mean, out);
        break;
    }
  else
    lookups_scalar(d, g, sc, mean, out);
}

// The ZNCC of every shift, one shift at a time (the caller sets the zero shift to 1).
void surface_scalar(const ShiftSums& s, const std::array<std::size_t, 3>& textured, std::size_t nt,
                    double* surface) {
  for (std::size_t i = 0; i < s.count; ++i) {
    const double n = s.n()[i];
    if (n <= 0.0) continue;
    double sum = 0.0;
    std::size_t counted = 0;
    for (std::size_t j = 0; j < nt; ++j) {
      const std::size_t c = textured[j];
      const double t = s.field(c, 0)[i], sv = s.field(c, 1)[i], tt = s.field(c, 2)[i], ss = s.field(c, 3)[i],
                   ts = s.field(c, 4)[i];
      const double g = std::max(tt - t * t / n, 0.0);
      if (g / n < 0.25) continue;
      const double jv = std::max(ss - sv * sv / n, 0.0);
      ++counted;
      if (jv < 1e-6) continue;
      sum += (ts - t * sv / n) / std::sqrt(g * jv);
    }
    surface[i] = counted > 0 ? sum / static_cast<double>(counted) : 0.0;
  }
}

// The same, four shifts at a time with the scalar operations in their order, so the bits agree.
#pragma GCC push_options
#pragma GCC target("avx2")
void surface_avx2(const ShiftSums& s, const std::array<std::size_t, 3>& textured, std::size_t nt,
                  double* surface) {
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  const __m256d quarter = _mm256_set1_pd(0.25), tiny = _mm256_set1_pd(1e-6);
  // std::max(x, 0.0): x unless x < 0, so that −0 and NaN stay as they are.
  auto max0 = [&](__m256d x) { return _mm256_blendv_pd(x, zero, _mm256_cmp_pd(x, zero, _CMP_LT_OQ)); };
  for (std::size_t i = 0; i < s.count; i += 4) {
    const __m256d n = _mm256_loadu_pd(s.n() + i);
    __m256d sum = zero, counted = zero;
    for (std::size_t j = 0; j < nt; ++j) {
      const std::size_t c = textured[j];
      const __m256d t = _mm256_loadu_pd(s.field(c, 0) + i), sv = _mm256_loadu_pd(s.field(c, 1) + i);
      const __m256d tt = _mm256_loadu_pd(s.field(c, 2) + i), ss = _mm256_loadu_pd(s.field(c, 3) + i);
      const __m256d ts = _mm256_loadu_pd(s.field(c, 4) + i);
      const __m256d g = max0(_mm256_sub_pd(tt, _mm256_div_pd(_mm256_mul_pd(t, t), n)));
      const __m256d keep = _mm256_cmp_pd(_mm256_div_pd(g, n), quarter, _CMP_NLT_UQ);
      const __m256d jv = max0(_mm256_sub_pd(ss, _mm256_div_pd(_mm256_mul_pd(sv, sv), n)));
      counted = _mm256_add_pd(counted, _mm256_and_pd(keep, one));
      const __m256d add = _mm256_and_pd(keep, _mm256_cmp_pd(jv, tiny, _CMP_NLT_UQ));
      const __m256d z = _mm256_div_pd(_mm256_sub_pd(ts, _mm256_div_pd(_mm256_mul_pd(t, sv), n)),
                                      _mm256_sqrt_pd(_mm256_mul_pd(g, jv)));
      sum = _mm256_blendv_pd(sum, _mm256_add_pd(sum, z), add);
    }
    __m256d z = _mm256_and_pd(_mm256_div_pd(sum, counted), _mm256_cmp_pd(counted, zero, _CMP_GT_OQ));
    z = _mm256_and_pd(z, _mm256_cmp_pd(n, zero, _CMP_GT_OQ));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, z);
    for (std::size_t l = 0; l < 4 && i + l < s.count; ++l) surface[i + l] = lanes[l];
  }
}
#pragma GCC pop_options

SelfSimilarity judge_fields(const ShiftSums& sums, std::size_t channels, std::size_t r,
                            double relative_tolerance, double noise) {
  const std::size_t count = shift_count(r);
  ORVANE_CHECK(sums.count == count, "zncc_self_similarity judge: the sums are not one per shift");
  ORVANE_CHECK(channels <= 3, "zncc_self_similarity judge: more than three channels");
  const std::size_t zero = r * (2 * r + 1) + r;
  const double n0 = sums.n()[zero];
  if (n0 == 0.0) return no_reading(r, count);
  std::array<double, 3> spread{};
  std::array<std::size_t, 3> textured{};
  std::size_t nt = 0;
  for (std::size_t c = 0; c < channels; ++c) {
    const double t = sums.field(c, 0)[zero], tt = sums.field(c, 2)[zero];
    spread[c] = std::max(tt - t * t / n0, 0.0);
    if (spread[c] / n0 >= 0.25) textured[nt++] = c;
  }
  if (nt == 0) return no_texture(r, count);
  double noise_term = 0.0;
  for (std::size_t i = 0; i < nt; ++i) noise_term += noise * noise * n0 / spread[textured[i]];
  SelfSimilarity out;
  out.tolerance = relative_tolerance + noise_term / static_cast<double>(nt);
  out.surface.assign(count, 0.0);
  if (orvane_core_base::numeric::use_avx2_fma())
    surface_avx2(sums, textured, nt, out.surface.data());
  else
    surface_scalar(sums, textured, nt, out.surface.data());
  out.surface[zero] = 1.0;
  out.ellipse = fit_ellipse(out.surface, r, 1.0 - out.tolerance);
  out.radius = out.ellipse.axes[0];
  return out;
}

}  // namespace

Sums& Sums::operator+=(const Sums& o) {
  n += o.n;
  for (std::size_t c = 0; c < 3; ++c) {
    channel[c].t += o.channel[c].t;
    channel[c].s += o.channel[c].s;
    channel[c].tt += o.channel[c].tt;
    channel[c].ss += o.channel[c].ss;
    channel[c].ts += o.channel[c].ts;
  }
  return *this;
}

std::vector<std::array<std::int64_t, 2>> shifts(std::size_t r) {
  std::vector<std::array<std::int64_t, 2>> out;
  out.reserve(shift_count(r));
  const auto ri = static_cast<std::int64_t>(r);
  for (std::int64_t dy = -ri; dy <= ri; ++dy)
    for (std::int64_t dx = -ri; dx <= ri; ++dx) out.push_back({dx, dy});
  return out;
}

Dense::Dense(const PatchTile& tile) { assign(tile); }

namespace {

// Each plane's sum of `samples` values, eight at a time out of order: when every one of them is a whole
// number of magnitude at most 2²⁴ no partial sum of up to 2²⁹ of them rounds, so any order gives the
// serial sum's bits. False (and `sum` not to be used) when a value is not such a number.
__attribute__((target("avx2"))) static bool whole_sums_avx2(const float* const* plane, std::size_t planes,
                                                            std::size_t samples, double* sum) {
  if (samples > (std::size_t{1} << 29)) return false;
  const __m256 limit = _mm256_set1_ps(16777216.0f), sign = _mm256_set1_ps(-0.0f);
  for (std::size_t c = 0; c < planes; ++c) {
    const float* p = plane[c];
    __m256 whole = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    __m256d lo = _mm256_setzero_pd(), hi = lo;
    std::size_t i = 0;
    for (; i + 8 <= samples; i += 8) {
      const __m256 v = _mm256_loadu_ps(p + i);
      // NaN fails the first test, infinities the second.
      whole = _mm256_and_ps(whole, _mm256_cmp_ps(_mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC),
                                                 v, _CMP_EQ_OQ));
      whole = _mm256_and_ps(whole, _mm256_cmp_ps(_mm256_andnot_ps(sign, v), limit, _CMP_LE_OQ));
      lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
      hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    }
    if (_mm256_movemask_ps(whole) != 0xff) return false;
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(lo, hi));
    // The lanes' total is the serial sum of the first i values, exactly; the rest follow in order.
    double total = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < samples; ++i) total += static_cast<double>(p[i]);
    sum[c] = total;
  }
  return true;
}

// Dense::assign's planes, tables and floors for C channels, the channels side by side in every loop: each
// channel's sums take their values in the same order as alone, and the channels' chains of additions overlap.
template <std::size_t C>
void dense_tables(const PatchTile& tile, std::size_t table, std::vector<double>& centred,
                  std::vector<double>& sum_table, std::vector<double>& square_table,
                  std::array<double, 3>& floors) {
  const std::size_t width = tile.width, height = tile.height, samples = width * height, tw = width + 1;
  centred.resize(C * samples);
  const float* plane[C];
  double* v[C];
  double* s[C];
  double* q[C];
  for (std::size_t c = 0; c < C; ++c) {
    plane[c] = tile.planes.data() + c * samples;
    v[c] = centred.data() + c * samples;
    s[c] = sum_table.data() + c * table;
    q[c] = square_table.data() + c * table;
  }
  double sum[C] = {}, total[C] = {}, mean[C];
  if (!(orvane_core_base::numeric::use_avx2_fma() && whole_sums_avx2(plane, C, samples, sum))) {
    for (std::size_t c = 0; c < C; ++c) sum[c] = 0.0;
    for (std::size_t i = 0; i < samples; ++i)
#pragma GCC unroll 3
      for (std::size_t c = 0; c < C; ++c) sum[c] += static_cast<double>(plane[c][i]);
  }
  for (std::size_t c = 0; c < C; ++c)
    mean[c] = sum[c] / static_cast<double>(std::max<std::size_t>(samples, 1));
  // Only the tables' first row and column are not written below.
  for (std::size_t c = 0; c < C; ++c) {
    std::fill(s[c], s[c] + tw, 0.0);
    std::fill(q[c], q[c] + tw, 0.0);
    for (std::size_t y = 1; y <= height; ++y) s[c][y * tw] = q[c][y * tw] = 0.0;
  }
  // The centred values, their squares' total and the tables in one pass: each square serves both sums.
  for (std::size_t y = 0; y < height; ++y) {
    double row[C] = {}, row_sq[C] = {};
    for (std::size_t x = 0; x < width; ++x)
#pragma GCC unroll 3
      for (std::size_t c = 0; c < C; ++c) {
        const std::size_t i = y * width + x;
        const double val = static_cast<double>(plane[c][i]) - mean[c];
        const double sq = val * val;
        v[c][i] = val;
        total[c] += sq;
        row[c] += val;
        row_sq[c] += sq;
        s[c][(y + 1) * tw + x + 1] = s[c][y * tw + x + 1] + row[c];
        q[c][(y + 1) * tw + x + 1] = q[c][y * tw + x + 1] + row_sq[c];
      }
  }
  for (std::size_t c = 0; c < C; ++c)
    floors[c] = std::sqrt(static_cast<double>(width) * static_cast<double>(height)) * kFloorScale * total[c];
}

}  // namespace

void Dense::assign(const PatchTile& tile) {
  check_tile(tile);
  width = tile.width;
  height = tile.height;
  channels = tile.channels;
  floors = {};
  const std::size_t tw = checked_add(width, 1, "self-similarity tables");
  const std::size_t table =
      checked_mul(tw, checked_add(height, 1, "self-similarity tables"), "self-similarity tables");
  sum_table.resize(checked_mul(channels, table, "self-similarity tables"));
  square_table.resize(sum_table.size());
  switch (channels) {
    case 1:
      dense_tables<1>(tile, table, centred, sum_table, square_table, floors);
      break;
    case 2:
      dense_tables<2>(tile, table, centred, sum_table, square_table, floors);
      break;
    default:
      dense_tables<3>(tile, table, centred, sum_table, square_table, floors);
      break;
  }
}

inline std::pair<double, double> Dense::table_sums(std::size_t c, std::size_t x0, std::size_t y0,
                                                   std::size_t w, std::size_t h) const {
  const std::size_t tw = width + 1;
  const double* s = sum_table.data() + c * tw * (height + 1);
  const double* q = square_table.data() + c * tw * (height + 1);
  const std::size_t a = y0 * tw + x0, b = y0 * tw + x0 + w, d = (y0 + h) * tw + x0,
                    e = (y0 + h) * tw + x0 + w;
  return {s[e] - s[d] - s[b] + s[a], q[e] - q[d] - q[b] + q[a]};
}

std::pair<double, double> Dense::rect_sums(std::size_t c, std::size_t x0, std::size_t y0, std::size_t w,
                                           std::size_t h) const {
  ORVANE_CHECK(c < channels && fits_in({x0, y0, w, h}, width, height),
               "zncc_self_similarity overlap: the rectangle does not fit in the tile");
  return table_sums(c, x0, y0, w, h);
}

std::vector<Sums> Dense::sums(const TemplateRect& t, std::size_t r) const {
  check_template(t, width, height);
  SumsStore store(1, shift_count(r), channels);
  OverlapGeometry g;
  overlap_geometry(t, r, width, height, store.stride, g);
  DenseScratch scratch;
  dense_sums(*this, t, r, g, store.at(0), scratch);
  return from_fields(store.at(0));
}

Masked::Masked(const PatchTile& tile, std::optional<std::span<const std::uint8_t>> given)
    : channels(tile.channels), width(tile.width), height(tile.height) {
  check_tile(tile);
  check_flags(tile, given);
  centred = centred_planes(tile, given);
  if (given)
    flags.assign(given->begin(), given->end());
  else
    flags.assign(width * height, 1);
}

Sums Masked::sums_at(const TemplateRect& t, std::int64_t dx, std::int64_t dy) const {
  check_template(t, width, height);
  Sums s;
  const Overlap o = overlap_of(t, dx, dy, width, height);
  if (o.empty()) return s;
  const std::size_t samples = width * height;
  const auto w = static_cast<std::int64_t>(width);
  for (std::int64_t y = o.y0; y < o.y1; ++y) {
    for (std::int64_t x = o.x0; x < o.x1; ++x) {
      const auto a = static_cast<std::size_t>(y * w + x), b = static_cast<std::size_t>((y + dy) * w + x + dx);
      if (flags[a] == 0 || flags[b] == 0) continue;
      s.n += 1.0;
      for (std::size_t c = 0; c < channels; ++c) {
        const double tv = centred[c * samples + a], sv = centred[c * samples + b];
        ChannelSums& ch = s.channel[c];
        ch.t += tv;
        ch.s += sv;
        ch.tt += tv * tv;
        ch.ss += sv * sv;
        ch.ts += tv * sv;
      }
    }
  }
  return s;
}

std::vector<Sums> Masked::sums(const TemplateRect& t, std::size_t r) const {
  std::vector<Sums> out;
  out.reserve(shift_count(r));
  for (const auto& [dx, dy] : shifts(r)) out.push_back(sums_at(t, dx, dy));
  return out;
}

SelfSimilarity judge(std::span<const Sums> sums, std::size_t channels, std::size_t r,
                     double relative_tolerance, double noise) {
  const std::size_t count = shift_count(r);
  ORVANE_CHECK(sums.size() == count, "zncc_self_similarity judge: the sums are not one per shift");
  ORVANE_CHECK(channels <= 3, "zncc_self_similarity judge: more than three channels");
  SumsStore store(1, count, channels);
  to_fields(sums, store.at(0));
  return judge_fields(store.at(0), channels, r, relative_tolerance, noise);
}

namespace {

// The whole bitmap's sums: the nine cells' sums, `len` values each and one after the other from `cells`,
// added field by field in cell order.
void add_cells_scalar(const double* cells, std::size_t len, double* whole) {
  for (std::size_t f = 0; f < len; ++f) {
    double sum = 0.0;
    for (std::size_t cell = 0; cell < 9; ++cell) sum += cells[cell * len + f];
    whole[f] = sum;
  }
}

// The same, four fields at a time (`len` is whole four-lane groups).
#pragma GCC push_options
#pragma GCC target("avx2")
void add_cells_avx2(const double* cells, std::size_t len, double* whole) {
  for (std::size_t f = 0; f < len; f += 4) {
    __m256d sum = _mm256_setzero_pd();
    for (std::size_t cell = 0; cell < 9; ++cell)
      sum = _mm256_add_pd(sum, _mm256_loadu_pd(cells + cell * len + f));
    _mm256_storeu_pd(whole + f, sum);
  }
}
#pragma GCC pop_options

struct PartsBuffers {
  Dense dense;
  std::vector<double> sums;
  DenseScratch scratch;
  // The overlaps of the ten templates, which depend on the side and r only: kept while they stay.
  std::array<OverlapGeometry, 10> geometry;
  std::size_t geometry_side = 0, geometry_r = 0;
  bool busy = false;
};

}  // namespace

SelfSimilarityParts zncc_self_similarity_parts(const PatchTile& tile,
                                               std::optional<std::span<const std::uint8_t>> flags,
                                               const SelfSimilarityOptions& options) {
  check_tile(tile);
  if (tile.width != tile.height || tile.width < 3)
    stop(
        fmt::format("zncc_self_similarity_parts: the bitmap is {}×{}, it needs to be square and at least 3×3",
                    tile.width, tile.height));
  check_flags(tile, flags);
  const std::size_t r = options.max_radius;
  const std::size_t count = shift_count(r);
  // This thread's buffers from the last reading, whose memory a new one reuses (fresh ones cost more in
  // page faults than the sums); a nested reading on the same thread makes its own.
  thread_local PartsBuffers kept;
  PartsBuffers fresh;
  PartsBuffers& buffers = kept.busy ? fresh : kept;
  buffers.busy = true;
  struct Release {
    PartsBuffers& b;
    ~Release() { b.busy = false; }
  } release{buffers};
  std::optional<Masked> masked;
  const Dense* dense = nullptr;
  if (use_masked(flags)) {
    masked.emplace(tile, flags);
  } else {
    buffers.dense.assign(tile);
    dense = &buffers.dense;
  }
  const std::size_t side = tile.width, third = side / 3, quarter = side / 4;
  const std::array<std::size_t, 4> e{0, third, side - third, side};
  // Templates 0 to 8 are the cells in row-major order, 9 the middle square, 10 the whole bitmap.
  std::array<TemplateRect, 10> templates;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) templates[3 * i + j] = {e[j], e[i], e[j + 1] - e[j], e[i + 1] - e[i]};
  templates[9] = {quarter, quarter, side - 2 * quarter, side - 2 * quarter};
  // The dense sums write every value of templates 0 to 9, and the whole bitmap's are added below.
  SumsStore store(11, count, tile.channels, std::move(buffers.sums), !dense);
  if (dense) {
    if (buffers.geometry_side != side || buffers.geometry_r != r) {
      buffers.geometry_side = 0;
      for (std::size_t k = 0; k < templates.size(); ++k)
        overlap_geometry(templates[k], r, side, side, store.stride, buffers.geometry[k]);
      buffers.geometry_side = side;
      buffers.geometry_r = r;
    }
    for (std::size_t k = 0; k < templates.size(); ++k)
      dense_sums(*dense, templates[k], r, buffers.geometry[k], store.at(k), buffers.scratch);
  } else {
    for (std::size_t k = 0; k < templates.size(); ++k) to_fields(masked->sums(templates[k], r), store.at(k));
  }
  // The whole bitmap's sums add the cells' field by field, in cell order.
  const std::size_t field_len = fields_of(tile.channels) * store.stride;
  if (orvane_core_base::numeric::use_avx2_fma())
    add_cells_avx2(store.at(0).data, field_len, store.at(10).data);
  else
    add_cells_scalar(store.at(0).data, field_len, store.at(10).data);
  const double tol = options.relative_tolerance, noise = options.noise;
  SelfSimilarityParts out;
  out.whole = judge_fields(store.at(10), tile.channels, r, tol, noise);
  out.middle = judge_fields(store.at(9), tile.channels, r, tol, noise);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      out.grid[i][j] = judge_fields(store.at(3 * i + j), tile.channels, r, tol, noise);
  buffers.sums = std::move(store.values);
  return out;
}

SelfSimilarity zncc_self_similarity_radius(const PatchTile& tile,
                                           std::optional<std::span<const std::uint8_t>> flags,
                                           const TemplateRect& t, const SelfSimilarityOptions& options) {
  check_tile(tile);
  check_flags(tile, flags);
  if (t.w == 0 || t.h == 0)
    stop(fmt::format("zncc_self_similarity_radius: the template is {}×{}, it needs at least one pixel", t.w,
                     t.h));
  if (!fits_in(t, tile.width, tile.height))
    stop(fmt::format(
        "zncc_self_similarity_radius: the {}×{} template at ({}, {}) does not fit in the {}×{} tile", t.w,
        t.h, t.x0, t.y0, tile.width, tile.height));
  const std::size_t r = options.max_radius;
  SumsStore store(1, shift_count(r), tile.channels);
  if (use_masked(flags)) {
    to_fields(Masked(tile, flags).sums(t, r), store.at(0));
  } else {
    OverlapGeometry g;
    overlap_geometry(t, r, tile.width, tile.height, store.stride, g);
    DenseScratch scratch;
    dense_sums(Dense(tile), t, r, g, store.at(0), scratch);
  }
  return judge_fields(store.at(0), tile.channels, r, options.relative_tolerance, options.noise);
}

}  // namespace orvane_core::patch::self_similarity
