/*
 * Scores how well a tile, read through a grid map, matches a template. eval_zncc picks the vector
 * or the scalar form; both read the support cells bilinearly, gather weighted moments per kept
 * channel and average the channel correlations. eval_zncc_parts instead samples the support and
 * the whole grid, and hands them with the template's raw values to the part scorer. A support cell
 * outside the tile makes the whole score unavailable, never a partial one.
 */
#include <cmath>
#include <limits>

#include "orvane_core/patch/cluster_refine/kernels.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"

namespace orvane_core::patch::cluster_refine {

namespace {

// The map in f32, relative to the tile's array coordinates.
struct TileMap {
  float a00, a01, cx, a10, a11, cy;
};

TileMap tile_map(const GridMap& m, const LevelTile& tile) {
  // The tile origin is subtracted in double before narrowing to float, which keeps the fraction
  // accurate far into a large image: ox = 4000.75 with x0 = 3990 gives 10.25.
  return {static_cast<float>(m.a00),
          static_cast<float>(m.a01),
          static_cast<float>(m.ox - 0.5 - static_cast<double>(tile.x0)),
          static_cast<float>(m.a10),
          static_cast<float>(m.a11),
          static_cast<float>(m.oy - 0.5 - static_cast<double>(tile.y0))};
}

// The bilinear footprint of (x, y) inside the tile: top-left index and fractions; none when it leaves it.
struct Tap {
  std::size_t index;
  float fx, fy;
};

std::optional<Tap> tap(const LevelTile& tile, float x, float y) {
  // The finite test comes first because NaN would slip through the range comparisons and reach the
  // integer conversion.
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  const float fx0 = std::floor(x), fy0 = std::floor(y);
  if (fx0 < 0.0f || fy0 < 0.0f || fx0 + 1.0f >= static_cast<float>(tile.width) ||
      fy0 + 1.0f >= static_cast<float>(tile.height))
    return std::nullopt;
  const std::size_t ix = static_cast<std::size_t>(fx0), iy = static_cast<std::size_t>(fy0);
  return Tap{iy * tile.width + ix, x - fx0, y - fy0};
}

float read(const float* plane, std::size_t width, const Tap& t) {
  const float gx = 1.0f - t.fx, gy = 1.0f - t.fy;
  return gx * gy * plane[t.index] + t.fx * gy * plane[t.index + 1] + gx * t.fy * plane[t.index + width] +
         t.fx * t.fy * plane[t.index + width + 1];
}

}  // namespace

std::optional<double> eval_zncc_scalar(const GridMap& m, const LevelTile& tile, const SupportTables& tables,
                                       const TemplateKernel& tmpl) {
  const TileMap tm = tile_map(m, tile);
  const std::size_t n = tables.count;
  const double total = tables.total_weight;
  double sum = 0.0;
  bool checked = false;
  for (std::size_t k = 0; k < tmpl.kept_count; ++k) {
    const std::uint32_t c = tmpl.kept_channels[k];
    // A channel the tile lacks adds nothing to the sum but still counts in the divisor at the end,
    // so it pulls the score towards zero.
    if (c >= tile.channels) continue;
    checked = true;
    const float* plane = tile.plane(c);
    const float* t = tmpl.weighted_values.data() + k * tables.padded_count;
    std::array<float, 4> p{}, s1{}, s2{};
    for (std::size_t j = 0; j < n; ++j) {
      const float col = tables.columns[j], row = tables.rows[j];
      const float x = tm.a00 * col + tm.a01 * row + tm.cx;
      const float y = tm.a10 * col + tm.a11 * row + tm.cy;
      const auto at = tap(tile, x, y);
      if (!at) return std::nullopt;
      const float v = read(plane, tile.width, *at);
      const float w = tables.weights[j];
      // Four float accumulators share the samples, by j modulo 4, and are joined in double after
      // the loop.
      p[j % 4] += t[j] * v;
      s1[j % 4] += w * v;
      s2[j % 4] += w * v * v;
    }
    const double P = static_cast<double>(p[0]) + p[1] + p[2] + p[3];
    const double S1 = static_cast<double>(s1[0]) + s1[1] + s1[2] + s1[3];
    const double S2 = static_cast<double>(s2[0]) + s2[1] + s2[2] + s2[3];
    const double mean = S1 / total;
    // With weights 1 and 1 and values 2 and 4, S1 = 6, S2 = 20 and mean = 3, so var = 20 − 18 = 2.
    // The template was already scaled by its own deviation, so only the sample's √var is left to
    // divide by.
    const double var = S2 - S1 * mean;
    // A flat channel counts as zero correlation instead of dividing by a vanishing deviation.
    if (var >= 1e-6) sum += (P - mean * tmpl.channel_sums[k]) / std::sqrt(var);
  }
  // When the tile holds none of the kept channels, the loop above never tested the footprint.
  // Testing it here keeps the rule that a map leaving the tile gives none, not 0.
  if (!checked) {
    for (std::size_t j = 0; j < n; ++j) {
      const float col = tables.columns[j], row = tables.rows[j];
      if (!tap(tile, tm.a00 * col + tm.a01 * row + tm.cx, tm.a10 * col + tm.a11 * row + tm.cy))
        return std::nullopt;
    }
  }
  // kept_count must not be zero, which build_template ensures by returning no template in that
  // case.
  return sum / static_cast<double>(tmpl.kept_count);
}

std::optional<double> eval_zncc(const GridMap& m, const LevelTile& tile, const SupportTables& tables,
                                const TemplateKernel& tmpl) {
  // The vector form gathers with 32-bit indexes.
  if (tmpl.kept_count >= 1 && tmpl.kept_count <= 4 &&
      tile.width * tile.height * std::max<std::size_t>(tile.channels, 1) < (std::size_t{1} << 30) &&
      orvane_core_base::numeric::use_avx2_fma())
    return eval_zncc_avx2(m, tile, tables, tmpl);
  return eval_zncc_scalar(m, tile, tables, tmpl);
}

std::array<double, 10> eval_zncc_parts(const GridMap& m, const LevelTile& tile, const SupportTables& tables,
                                       const TemplateKernel& tmpl) {
  std::array<double, 10> out;
  out.fill(std::numeric_limits<double>::quiet_NaN());
  const TileMap tm = tile_map(m, tile);
  const std::size_t n = tables.count, kept = tmpl.kept_count;
  const std::size_t r = tables.resolution, cells = r * r;
  std::vector<float> support(kept * n, 0.0f);
  for (std::size_t j = 0; j < n; ++j) {
    const float col = tables.columns[j], row = tables.rows[j];
    const auto at = tap(tile, tm.a00 * col + tm.a01 * row + tm.cx, tm.a10 * col + tm.a11 * row + tm.cy);
    // One support cell outside leaves all ten results NaN.
    if (!at) return out;
    for (std::size_t k = 0; k < kept; ++k) {
      const std::uint32_t c = tmpl.kept_channels[k];
      if (c < tile.channels) support[k * n + j] = read(tile.plane(c), tile.width, *at);
    }
  }
  // Here a cell outside the tile only stays NaN, matching the template's raw_grid, whereas a
  // channel missing from the tile reads as 0 wherever the cell itself is inside.
  std::vector<float> grid(kept * cells, std::numeric_limits<float>::quiet_NaN());
  for (std::size_t row = 0; row < r; ++row) {
    for (std::size_t col = 0; col < r; ++col) {
      const float fc = static_cast<float>(col), fr = static_cast<float>(row);
      const auto at = tap(tile, tm.a00 * fc + tm.a01 * fr + tm.cx, tm.a10 * fc + tm.a11 * fr + tm.cy);
      if (!at) continue;
      for (std::size_t k = 0; k < kept; ++k) {
        const std::uint32_t c = tmpl.kept_channels[k];
        grid[k * cells + row * r + col] = c < tile.channels ? read(tile.plane(c), tile.width, *at) : 0.0f;
      }
    }
  }
  const normal_refine::PartScores s =
      tables.parts.read(support, tmpl.raw_values, grid, tmpl.raw_grid, kept, tables.weights64);
  out[0] = s.core;
  // The nine cells follow the core row by row: i = 2, j = 1 lands in out[8].
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) out[1 + 3 * i + j] = s.parts[i][j];
  return out;
}

}  // namespace orvane_core::patch::cluster_refine
