/*
 * Resamples a member's image onto the template grid and measures how far such a grid stays similar
 * to itself under small shifts. sample_member_grid places the samples with grid_map, as the
 * template does, but clamps at the image edge where build_template gives up. Its interleaved
 * output is the layout grid_self_similarity_radius expects, which recovers the channel count from
 * the length alone.
 */
#include "orvane_core/patch/cluster_refine/member_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/patch/cluster_refine/kernels.hpp"
#include "orvane_core/patch/self_similarity/overlap.hpp"

namespace orvane_core::patch::cluster_refine {

std::optional<std::vector<float>> sample_member_grid(const ImageU8Pyramid& pyramid, double x, double y,
                                                     const std::array<double, 4>& shape,
                                                     const ClusterRefineOptions& options) {
  const double det = shape[0] * shape[3] - shape[1] * shape[2];
  // An empty pyramid has to be turned away before grid_map and the level lookup, which need at
  // least one level.
  if (!std::isfinite(det) || std::abs(det) < 1e-9 || pyramid.size() == 0) return std::nullopt;
  const std::uint32_t r = options.grid_resolution();
  // The samples are cell centres of a square of half-width radius: radius 6 with r = 25 gives h =
  // 0.48 and u0 = −5.76.
  const double h = 2.0 * options.radius / r, u0 = h / 2.0 - options.radius;
  const GridMap m = grid_map(shape, x, y, h, u0, pyramid.size());
  const ImageU8& image = pyramid[m.level];
  const std::size_t w = image.width(), hh = image.height(), ch = image.channels();
  // Bilinear reading needs two pixels per axis, and the unsigned w − 2 and hh − 2 below would wrap
  // on a smaller level.
  if (w < 2 || hh < 2) return std::nullopt;
  const std::size_t stride = w * ch;
  const std::uint8_t* bytes = image.bytes().data();
  std::vector<float> out(static_cast<std::size_t>(r) * r * ch);
  for (std::size_t row = 0; row < r; ++row) {
    for (std::size_t col = 0; col < r; ++col) {
      // Pixel i has its centre at i + 0.5, so subtracting 0.5 makes whole numbers fall on pixels.
      double ax = m.a00 * col + m.a01 * row + m.ox - 0.5;
      double ay = m.a10 * col + m.a11 * row + m.oy - 0.5;
      // This must precede the conversion to an index, since std::clamp passes NaN through and
      // casting it to an integer is undefined.
      if (!std::isfinite(ax) || !std::isfinite(ay)) return std::nullopt;
      ax = std::clamp(ax, 0.0, static_cast<double>(w - 1));
      ay = std::clamp(ay, 0.0, static_cast<double>(hh - 1));
      // Stopping at w − 2 keeps the right neighbour inside the row. For w = 10 and ax = 9 this
      // gives ix = 8 and fx = 1, so the last pixel gets the full weight.
      const std::size_t ix = std::min(static_cast<std::size_t>(ax), w - 2);
      const std::size_t iy = std::min(static_cast<std::size_t>(ay), hh - 2);
      const float fx = static_cast<float>(ax - static_cast<double>(ix));
      const float fy = static_cast<float>(ay - static_cast<double>(iy));
      const float w00 = (1.0f - fx) * (1.0f - fy), w10 = fx * (1.0f - fy), w01 = (1.0f - fx) * fy,
                  w11 = fx * fy;
      const std::uint8_t* p = bytes + iy * stride + ix * ch;
      float* dst = out.data() + (row * r + col) * ch;
      for (std::size_t c = 0; c < ch; ++c)
        dst[c] = w00 * p[c] + w10 * p[ch + c] + w01 * p[stride + c] + w11 * p[stride + ch + c];
    }
  }
  return out;
}

double grid_self_similarity_radius(std::span<const float> grid, std::uint32_t resolution) {
  const std::size_t cells = static_cast<std::size_t>(resolution) * resolution;
  if (cells == 0 || grid.size() < cells) return std::numeric_limits<double>::quiet_NaN();
  // The division rounds down and the surplus is dropped: 1900 values at R = 25 give three channels
  // and use the first 1875.
  const std::size_t ch = grid.size() / cells;
  // The planes keep the first three channels: a fourth is alpha.
  const auto planes =
      self_similarity::PatchTile::planes_from_interleaved(grid.first(ch * cells), resolution, resolution, ch);
  const self_similarity::PatchTile tile{planes.values, planes.channels, resolution, resolution};
  const self_similarity::SelfSimilarityOptions opts{0.05, 2.0, 3};
  return self_similarity::zncc_self_similarity_radius(tile, std::nullopt, {0, 0, resolution, resolution},
                                                      opts)
      .radius;
}

}  // namespace orvane_core::patch::cluster_refine
