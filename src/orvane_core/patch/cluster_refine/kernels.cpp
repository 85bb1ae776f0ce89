/*
 * Supplies the numeric pieces for sampling a warped grid from image pyramids: padded sample
 * tables, the affine map from grid cells to level pixels, the box this map covers, mean-centred
 * tiles, and a simplex minimiser. The map fixes the pyramid level and the box is in that level's
 * pixels, which is the pair the tile cache takes to find, build or widen a tile. The minimiser
 * shares no state with the rest and sees its objective only as a callback.
 */
#include "orvane_core/patch/cluster_refine/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "orvane_core/patch/cluster_refine/prof.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::cluster_refine {

SupportTables::SupportTables(const normal_refine::Support& support, std::uint32_t r)
    : weights64(support.weights),
      sqrt_weights(support.sqrt_weights),
      parts(support, r),
      count(support.cells.size()),
      total_weight(support.total),
      resolution(r) {
  // The padding below reads the last sample, so an empty support must stop here.
  ORVANE_CHECK(count > 0, "the window support has no sample");
  ORVANE_CHECK(support.weights.size() == count, "the window support's weights must be parallel to its cells");
  // Rounds up to a multiple of eight: 13 samples become 16, and 16 stay 16.
  padded_count = (count + 7) / 8 * 8;
  columns.reserve(padded_count);
  rows.reserve(padded_count);
  weights.reserve(padded_count);
  for (std::size_t j = 0; j < count; ++j) {
    // Cells number an r × r grid row by row: with r = 5, cell 13 is column 3, row 2.
    const std::size_t k = support.cells[j];
    columns.push_back(static_cast<float>(k % r));
    rows.push_back(static_cast<float>(k / r));
    weights.push_back(static_cast<float>(support.weights[j]));
  }
  // Padding repeats the last position with weight 0, so a loop over full groups of eight gets real
  // coordinates but adds nothing to a weighted sum.
  const float last_col = columns.back(), last_row = rows.back();
  columns.resize(padded_count, last_col);
  rows.resize(padded_count, last_row);
  weights.resize(padded_count, 0.0f);
}

// Cell (c, w) lands at p + J·(u0 + h·c, u0 + h·w); the constant part goes into ox and oy. The
// level follows from the smaller stretch of the map, so the direction sampled most densely is not
// blurred away.
GridMap grid_map(const std::array<double, 4>& j, double px, double py, double h, double u0,
                 std::size_t levels) {
  GridMap m;
  m.a00 = h * j[0];
  m.a01 = h * j[1];
  m.a10 = h * j[2];
  m.a11 = h * j[3];
  m.ox = px + u0 * (j[0] + j[1]);
  m.oy = py + u0 * (j[2] + j[3]);
  // Closed form for the smaller singular value, negative when the map mirrors, hence the abs
  // below. For a diagonal map with 6 and 4, e = 5 and f = 1 give sigma = 4.
  const double e = (m.a00 + m.a11) / 2, f = (m.a00 - m.a11) / 2;
  const double g = (m.a10 + m.a01) / 2, hh = (m.a10 - m.a01) / 2;
  const double sigma = std::sqrt(e * e + hh * hh) - std::sqrt(f * f + g * g);
  std::size_t level = 0;
  if (std::isfinite(sigma) && std::abs(sigma) >= 2.0 && levels > 0) {
    // Sigma 4 gives level 2, but a pyramid of two levels caps it at 1. The finiteness test above
    // keeps NaN and infinity away from the integer conversion.
    const double l = std::floor(std::log2(std::abs(sigma)));
    level = static_cast<std::size_t>(std::min(l, static_cast<double>(levels - 1)));
  }
  if (level > 0) {
    // The offset shrinks along with the matrix because the result is in level pixels: at level 2,
    // x = 100 becomes 25.
    const double s = std::ldexp(1.0, -static_cast<int>(level));
    m.a00 *= s;
    m.a01 *= s;
    m.ox *= s;
    m.a10 *= s;
    m.a11 *= s;
    m.oy *= s;
  }
  m.level = level;
  return m;
}

// An affine map takes its extremes at the corners of the grid, so four points suffice.
SampleBox grid_bbox(const GridMap& m, std::uint32_t r) {
  const double last = static_cast<double>(r) - 1.0;
  double min_x = std::numeric_limits<double>::infinity(), max_x = -min_x;
  double min_y = min_x, max_y = -min_x;
  for (const auto& [c, w] :
       std::array<std::array<double, 2>, 4>{{{0, 0}, {last, 0}, {0, last}, {last, last}}}) {
    const double x = m.a00 * c + m.a01 * w + m.ox;
    const double y = m.a10 * c + m.a11 * w + m.oy;
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
    // With this argument order std::min and std::max ignore a NaN, so the final bounds would not
    // reveal it.
    if (!std::isfinite(x) || !std::isfinite(y)) return {};
  }
  // Boxes far beyond any image collapse to a box that misses it rather than overflow.
  constexpr double lim = 1e15;
  if (!(std::abs(min_x) < lim && std::abs(max_x) < lim && std::abs(min_y) < lim && std::abs(max_y) < lim))
    return {};
  // The limit above keeps these casts in range. Two pixels are added on each side after rounding
  // outwards: 3.4 to 7.2 becomes 1 to 10.
  return {static_cast<std::int64_t>(std::floor(min_x)) - 2, static_cast<std::int64_t>(std::floor(min_y)) - 2,
          static_cast<std::int64_t>(std::ceil(max_x)) + 2, static_cast<std::int64_t>(std::ceil(max_y)) + 2};
}

LevelTile LevelTile::build(const ImageU8& image, std::size_t level, std::int64_t x0, std::int64_t y0,
                           std::size_t w, std::size_t h) {
  // The sign tests come first, so the unsigned casts cannot wrap.
  ORVANE_CHECK(x0 >= 0 && y0 >= 0 && static_cast<std::uint64_t>(x0) + w <= image.width() &&
                   static_cast<std::uint64_t>(y0) + h <= image.height(),
               "a level tile must lie inside its image");
  LevelTile t;
  t.x0 = x0;
  t.y0 = y0;
  t.width = w;
  t.height = h;
  t.channels = image.channels();
  t.level = level;
  const std::size_t ch = image.channels();
  const std::size_t n = w * h;
  // One plane per channel, each w * h floats row by row, whereas the image bytes interleave the
  // channels.
  t.planes.resize(ch * n);
  const auto bytes = image.bytes();
  const std::size_t stride = static_cast<std::size_t>(image.width()) * ch;
  for (std::size_t c = 0; c < ch; ++c) {
    float* plane = t.planes.data() + c * n;
    // An integer sum is exact, so the mean suffers no accumulated rounding.
    std::uint64_t sum = 0;
    for (std::size_t y = 0; y < h; ++y) {
      const std::uint8_t* src =
          bytes.data() + (static_cast<std::size_t>(y0) + y) * stride + static_cast<std::size_t>(x0) * ch + c;
      float* dst = plane + y * w;
      for (std::size_t x = 0; x < w; ++x) {
        dst[x] = static_cast<float>(src[x * ch]);
        sum += src[x * ch];
      }
    }
    // The ZNCC ignores a constant offset per channel; centring keeps the f32 sums small.
    const float mean = n == 0 ? 0.0f : static_cast<float>(static_cast<double>(sum) / static_cast<double>(n));
    // The mean is that of the tile, not of the image, so one pixel can have different values in
    // two tiles.
    for (std::size_t i = 0; i < n; ++i) plane[i] -= mean;
  }
  return t;
}

namespace {
// x1 and y1 are exclusive and must not lie below x0 and y0, or the unsigned sizes would wrap.
LevelTile timed_build(const ImageU8& image, std::size_t level, std::int64_t x0, std::int64_t y0,
                      std::int64_t x1, std::int64_t y1) {
  LevelTile t = prof::TILE_BUILD.time([&] {
    return LevelTile::build(image, level, x0, y0, static_cast<std::size_t>(x1 - x0),
                            static_cast<std::size_t>(y1 - y0));
  });
  prof::count(prof::N_TILE_BUILDS);
  prof::count(prof::N_TILE_SAMPLES, t.planes.size());
  return t;
}
}  // namespace

// Returns null when the box misses the image. The tile belongs to the cache, and a later call for
// the same level may rebuild it in place, so the pointer should not be kept across calls.
const LevelTile* TileCache::get_or_build(const ImageU8Pyramid& pyramid, std::size_t level,
                                         const SampleBox& box) {
  ORVANE_CHECK(level < pyramid.size(), "a tile level lies beyond the pyramid");
  const ImageU8& image = pyramid[level];
  const std::int64_t w = image.width(), h = image.height();
  const std::int64_t cx0 = std::max<std::int64_t>(box.x0, 0), cx1 = std::min<std::int64_t>(box.x1, w);
  const std::int64_t cy0 = std::max<std::int64_t>(box.y0, 0), cy1 = std::min<std::int64_t>(box.y1, h);
  if (cx0 >= cx1 || cy0 >= cy1) return nullptr;
  // A margin of eight pixels, cut at the image border, lets a slightly shifted box reuse the tile.
  auto widen = [&](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return std::array<std::int64_t, 4>{std::max<std::int64_t>(x0 - 8, 0), std::max<std::int64_t>(y0 - 8, 0),
                                       std::min<std::int64_t>(x1 + 8, w), std::min<std::int64_t>(y1 + 8, h)};
  };
  for (LevelTile& t : tiles) {
    // The first tile of the right level is either returned or rebuilt, so this function never adds
    // a second one for a level.
    if (t.level != level) continue;
    const std::int64_t tx1 = t.x0 + static_cast<std::int64_t>(t.width);
    const std::int64_t ty1 = t.y0 + static_cast<std::int64_t>(t.height);
    if (cx0 >= t.x0 && cy0 >= t.y0 && cx1 <= tx1 && cy1 <= ty1) return &t;
    // Rebuilding over the union keeps the old area covered. Away from the borders, a tile spanning
    // 10 to 40 and a box spanning 35 to 50 give 2 to 58.
    const auto r = widen(std::min(cx0, t.x0), std::min(cy0, t.y0), std::max(cx1, tx1), std::max(cy1, ty1));
    t = timed_build(image, level, r[0], r[1], r[2], r[3]);
    return &t;
  }
  const auto r = widen(cx0, cy0, cx1, cy1);
  tiles.push_back(timed_build(image, level, r[0], r[1], r[2], r[3]));
  return &tiles.back();
}

NelderMeadResult nelder_mead(const std::function<double(std::span<const double>)>& f,
                             std::span<const double> start, std::span<const double> steps, double ftol,
                             double stall_tol, std::uint32_t max_iters, std::uint32_t stall_iters) {
  const std::size_t n = start.size();
  // The fixed arrays hold at most seven vertices of six coordinates.
  ORVANE_CHECK(n <= 6, "nelder_mead takes at most six parameters");
  ORVANE_CHECK(steps.size() >= n, "nelder_mead needs an initial step per parameter");
  using Vec = std::array<double, 6>;
  std::array<Vec, 7> v{};
  std::array<double, 7> fv{};
  auto eval = [&](const Vec& x) { return f(std::span<const double>(x.data(), n)); };
  for (std::size_t i = 0; i <= n; ++i) {
    std::copy(start.begin(), start.end(), v[i].begin());
    // Vertex i moves along parameter i - 1 only. A zero step flattens the simplex, and that
    // parameter then never changes.
    if (i > 0) v[i][i - 1] += steps[i - 1];
    fv[i] = eval(v[i]);
  }
  std::array<std::size_t, 7> order{};
  double best_seen = std::numeric_limits<double>::infinity();
  std::uint32_t stall = 0;
  for (std::uint32_t it = 0; it < max_iters; ++it) {
    std::iota(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n + 1), std::size_t{0});
    std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n + 1),
                     [&](std::size_t a, std::size_t b) { return fv[a] < fv[b]; });
    // Keep the vertices themselves in value order, so that ties keep their previous order next time.
    std::array<Vec, 7> sv{};
    std::array<double, 7> sf{};
    for (std::size_t i = 0; i <= n; ++i) {
      sv[i] = v[order[i]];
      sf[i] = fv[order[i]];
    }
    v = sv;
    fv = sf;
    const double f_best = fv[0], f_worst = fv[n];
    if (std::abs(f_worst - f_best) < ftol) break;
    // Measured against the last recorded best, so small gains add up: with stall_tol 0.01, a best
    // of 1.000 then 0.995 counts as a stall, but 0.989 resets the counter.
    if (f_best < best_seen - stall_tol) {
      best_seen = f_best;
      stall = 0;
    } else if (++stall >= stall_iters) {
      break;
    }
    // Centroid of all vertices but the worst, which is in slot n after the sort.
    Vec c{};
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < n; ++k) c[k] += v[i][k];
    for (std::size_t k = 0; k < n; ++k) c[k] /= static_cast<double>(n);
    const Vec& vw = v[n];
    // In one dimension with centroid 4 and worst 8, reflection tries 0, expansion -4 and
    // contraction 6.
    Vec xr{};
    for (std::size_t k = 0; k < n; ++k) xr[k] = c[k] + (c[k] - vw[k]);
    const double fr = eval(xr);
    if (fr < f_best) {
      Vec xe{};
      for (std::size_t k = 0; k < n; ++k) xe[k] = c[k] + 2.0 * (c[k] - vw[k]);
      const double fe = eval(xe);
      if (fe < fr) {
        v[n] = xe;
        fv[n] = fe;
      } else {
        v[n] = xr;
        fv[n] = fr;
      }
    } else if (fr < fv[n - 1 + (n == 0 ? 1 : 0)]) {
      // Better than the second worst, so the new vertex is not the worst of the next simplex.
      v[n] = xr;
      fv[n] = fr;
    } else {
      Vec xc{};
      for (std::size_t k = 0; k < n; ++k) xc[k] = c[k] + 0.5 * (vw[k] - c[k]);
      const double fc = eval(xc);
      if (fc < fv[n]) {
        v[n] = xc;
        fv[n] = fc;
      } else {
        // Nothing beat the worst vertex, so all others move halfway towards the best, at the cost
        // of n evaluations.
        for (std::size_t i = 1; i <= n; ++i) {
          for (std::size_t k = 0; k < n; ++k) v[i][k] = v[0][k] + 0.5 * (v[i][k] - v[0][k]);
          fv[i] = eval(v[i]);
        }
      }
    }
  }
  // New vertices go into slot n unsorted, so after the iteration limit the best need not be in
  // slot 0.
  std::size_t best = 0;
  for (std::size_t i = 1; i <= n; ++i)
    if (fv[i] < fv[best]) best = i;
  return {std::vector<double>(v[best].begin(), v[best].begin() + static_cast<std::ptrdiff_t>(n)), fv[best]};
}

}  // namespace orvane_core::patch::cluster_refine
