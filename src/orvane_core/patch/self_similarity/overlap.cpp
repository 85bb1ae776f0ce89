#include "orvane_core/patch/self_similarity/overlap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"

namespace orvane_core::patch::self_similarity {

using orvane_core_base::numeric::add_fits;
using orvane_core_base::numeric::checked_add;
using orvane_core_base::numeric::checked_mul;
using orvane_core_base::numeric::mul_fits;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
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

Overlap overlap_of(const TemplateRect& t, std::int64_t dx, std::int64_t dy, std::size_t w, std::size_t h) {
  const auto x0 = static_cast<std::int64_t>(t.x0), y0 = static_cast<std::int64_t>(t.y0);
  const auto tw = static_cast<std::int64_t>(t.w), th = static_cast<std::int64_t>(t.h);
  const auto W = static_cast<std::int64_t>(w), H = static_cast<std::int64_t>(h);
  return {std::max(x0, -dx), std::min(x0 + tw, W - dx), std::max(y0, -dy), std::min(y0 + th, H - dy)};
}

std::vector<double> centred_planes(const PatchTile& tile,
                                   std::optional<std::span<const std::uint8_t>> flags) {
  const std::size_t samples = tile.width * tile.height;
  std::vector<double> out(tile.channels * samples);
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

std::vector<Sums> template_sums(const std::optional<Dense>& dense, const std::optional<Masked>& masked,
                                const TemplateRect& t, std::size_t r) {
  return dense ? dense->sums(t, r) : masked->sums(t, r);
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

Dense::Dense(const PatchTile& tile) : width(tile.width), height(tile.height), channels(tile.channels) {
  check_tile(tile);
  centred = centred_planes(tile, std::nullopt);
  const std::size_t samples = width * height;
  const std::size_t tw = checked_add(width, 1, "self-similarity tables");
  const std::size_t table =
      checked_mul(tw, checked_add(height, 1, "self-similarity tables"), "self-similarity tables");
  sum_table.assign(checked_mul(channels, table, "self-similarity tables"), 0.0);
  square_table.assign(sum_table.size(), 0.0);
  for (std::size_t c = 0; c < channels; ++c) {
    const double* v = centred.data() + c * samples;
    double* s = sum_table.data() + c * table;
    double* q = square_table.data() + c * table;
    double total = 0.0;
    for (std::size_t y = 0; y < height; ++y) {
      double row = 0.0, row_sq = 0.0;
      for (std::size_t x = 0; x < width; ++x) {
        const double val = v[y * width + x];
        row += val;
        row_sq += val * val;
        s[(y + 1) * tw + x + 1] = s[y * tw + x + 1] + row;
        q[(y + 1) * tw + x + 1] = q[y * tw + x + 1] + row_sq;
      }
    }
    for (std::size_t i = 0; i < samples; ++i) total += v[i] * v[i];
    floors[c] = std::sqrt(static_cast<double>(width) * static_cast<double>(height)) * kFloorScale * total;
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
  const std::size_t count = shift_count(r);
  const std::size_t k = 2 * r + 1;
  const std::size_t stride =
      checked_add(checked_add(t.w, 2 * r, "self-similarity plane"), 8, "self-similarity plane");
  const std::size_t rows = checked_add(t.h, 2 * r, "self-similarity plane");
  std::vector<float> plane(checked_mul(stride, rows, "self-similarity plane"));
  std::vector<float> band(count);
  std::vector<double> cross(checked_mul(channels, count, "self-similarity sums"), 0.0);
  std::array<double, 3> mean{0.0, 0.0, 0.0};
  const bool avx2 = r <= 3 && orvane_core_base::numeric::use_avx2_fma();
  const std::size_t samples = width * height;
  const auto ri = static_cast<std::int64_t>(r);
  for (std::size_t c = 0; c < channels; ++c) {
    mean[c] = rect_sums(c, t.x0, t.y0, t.w, t.h).first / static_cast<double>(t.w * t.h);
    std::fill(plane.begin(), plane.end(), 0.0f);
    const double* v = centred.data() + c * samples;
    // The plane's columns px map to tile columns x0 − r + px; those inside the tile are [px_lo, px_hi).
    const auto x_first = static_cast<std::int64_t>(t.x0) - ri;
    const auto px_lo = static_cast<std::size_t>(std::max<std::int64_t>(0, -x_first));
    const auto px_hi = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(t.w + 2 * r), static_cast<std::int64_t>(width) - x_first));
    for (std::size_t py = 0; py < rows; ++py) {
      const std::int64_t y = static_cast<std::int64_t>(t.y0) - ri + static_cast<std::int64_t>(py);
      if (y < 0 || y >= static_cast<std::int64_t>(height)) continue;
      const double* src = v + static_cast<std::size_t>(y) * width;
      float* dst = plane.data() + py * stride;
      for (std::size_t px = px_lo; px < px_hi; ++px)
        dst[px] = static_cast<float>(src[static_cast<std::size_t>(x_first + static_cast<std::int64_t>(px))] -
                                     mean[c]);
    }
    for (std::size_t start = 0; start < t.h; start += 8) {
      const TemplateRect b{r, r + start, t.w, std::min<std::size_t>(8, t.h - start)};
      if (avx2) {
        check_bounds(plane.size(), stride, b, r, band.size());
        switch (k) {
          case 1:
            cross_sums_avx2<1>(plane, stride, b, band);
            break;
          case 3:
            cross_sums_avx2<3>(plane, stride, b, band);
            break;
          case 5:
            cross_sums_avx2<5>(plane, stride, b, band);
            break;
          default:
            cross_sums_avx2<7>(plane, stride, b, band);
            break;
        }
      } else {
        cross_sums_scalar(plane, stride, b, r, band);
      }
      for (std::size_t i = 0; i < count; ++i) cross[c * count + i] += static_cast<double>(band[i]);
    }
  }

  std::vector<Sums> out(count);
  std::size_t i = 0;
  for (std::int64_t dy = -ri; dy <= ri; ++dy) {
    for (std::int64_t dx = -ri; dx <= ri; ++dx, ++i) {
      const Overlap o = overlap_of(t, dx, dy, width, height);
      if (o.empty()) continue;
      const auto cols = static_cast<std::size_t>(o.x1 - o.x0), rws = static_cast<std::size_t>(o.y1 - o.y0);
      const double n = static_cast<double>(cols) * static_cast<double>(rws);
      Sums& s = out[i];
      s.n = n;
      for (std::size_t c = 0; c < channels; ++c) {
        // Both rectangles lie inside the tile by construction of the overlap.
        const auto [st, stt] =
            table_sums(c, static_cast<std::size_t>(o.x0), static_cast<std::size_t>(o.y0), cols, rws);
        const auto [ss, sss] = table_sums(c, static_cast<std::size_t>(o.x0 + dx),
                                          static_cast<std::size_t>(o.y0 + dy), cols, rws);
        ChannelSums& ch = s.channel[c];
        ch.t = st;
        ch.s = ss;
        ch.tt = stt;
        ch.ss = sss;
        ch.ts = cross[c * count + i] + mean[c] * (st + ss) - n * mean[c] * mean[c];
        if (ch.tt - ch.t * ch.t / n <= floors[c]) ch.tt = ch.t * ch.t / n;
        if (ch.ss - ch.s * ch.s / n <= floors[c]) ch.ss = ch.s * ch.s / n;
      }
    }
  }
  return out;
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
  const std::size_t zero = r * (2 * r + 1) + r;
  const double n0 = sums[zero].n;
  if (n0 == 0.0) return no_reading(r, count);
  std::array<double, 3> spread{};
  std::array<std::size_t, 3> textured{};
  std::size_t nt = 0;
  for (std::size_t c = 0; c < channels; ++c) {
    const ChannelSums& ch = sums[zero].channel[c];
    spread[c] = std::max(ch.tt - ch.t * ch.t / n0, 0.0);
    if (spread[c] / n0 >= 0.25) textured[nt++] = c;
  }
  if (nt == 0) return no_texture(r, count);
  double noise_term = 0.0;
  for (std::size_t i = 0; i < nt; ++i) noise_term += noise * noise * n0 / spread[textured[i]];
  SelfSimilarity out;
  out.tolerance = relative_tolerance + noise_term / static_cast<double>(nt);
  out.surface.assign(count, 0.0);
  for (std::size_t i = 0; i < count; ++i) {
    if (i == zero) {
      out.surface[i] = 1.0;
      continue;
    }
    const Sums& s = sums[i];
    if (s.n <= 0.0) continue;
    double sum = 0.0;
    std::size_t counted = 0;
    for (std::size_t j = 0; j < nt; ++j) {
      const ChannelSums& ch = s.channel[textured[j]];
      const double g = std::max(ch.tt - ch.t * ch.t / s.n, 0.0);
      if (g / s.n < 0.25) continue;
      const double jv = std::max(ch.ss - ch.s * ch.s / s.n, 0.0);
      ++counted;
      if (jv < 1e-6) continue;
      sum += (ch.ts - ch.t * ch.s / s.n) / std::sqrt(g * jv);
    }
    out.surface[i] = counted > 0 ? sum / static_cast<double>(counted) : 0.0;
  }
  out.ellipse = fit_ellipse(out.surface, r, 1.0 - out.tolerance);
  out.radius = out.ellipse.axes[0];
  return out;
}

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
  std::optional<Dense> dense;
  std::optional<Masked> masked;
  if (use_masked(flags))
    masked.emplace(tile, flags);
  else
    dense.emplace(tile);
  const std::size_t side = tile.width, third = side / 3, quarter = side / 4;
  const std::array<std::size_t, 4> e{0, third, side - third, side};
  std::array<std::array<std::vector<Sums>, 3>, 3> cells;
  std::vector<Sums> whole(count);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      cells[i][j] = template_sums(dense, masked, {e[j], e[i], e[j + 1] - e[j], e[i + 1] - e[i]}, r);
      for (std::size_t s = 0; s < count; ++s) whole[s] += cells[i][j][s];
    }
  const std::vector<Sums> middle =
      template_sums(dense, masked, {quarter, quarter, side - 2 * quarter, side - 2 * quarter}, r);
  const double tol = options.relative_tolerance, noise = options.noise;
  SelfSimilarityParts out;
  out.whole = judge(whole, tile.channels, r, tol, noise);
  out.middle = judge(middle, tile.channels, r, tol, noise);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) out.grid[i][j] = judge(cells[i][j], tile.channels, r, tol, noise);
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
  const std::vector<Sums> sums = use_masked(flags) ? Masked(tile, flags).sums(t, r) : Dense(tile).sums(t, r);
  return judge(sums, tile.channels, r, options.relative_tolerance, options.noise);
}

}  // namespace orvane_core::patch::self_similarity
