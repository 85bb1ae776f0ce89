#include "orvane_core/bench/score_self_similarity.hpp"

#include <algorithm>
#include <cmath>

#include "orvane_core/patch/self_similarity/overlap.hpp"
#include "orvane_core/patch/pooled_scratch.hpp"
#include "orvane_core/patch/self_similarity/patch_tile.hpp"

namespace orvane_core::bench {

namespace ss = orvane_core::patch::self_similarity;

namespace {
std::optional<double> finite_or_none(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

bool ellipse_finite(const ss::SelfSimilarityEllipse& e) {
  for (const auto& row : e.matrix)
    for (double v : row)
      if (!std::isfinite(v)) return false;
  return std::isfinite(e.axes[0]) && std::isfinite(e.axes[1]);
}

std::optional<ss::SelfSimilarityEllipseUnits> units_of(const ss::SelfSimilarityEllipse& e,
                                                       const SelfSimilarityMapping& mapping, std::size_t resolution) {
  if (!ellipse_finite(e)) return std::nullopt;
  ss::SelfSimilarityEllipseUnits u;
  u.grid_px = e;
  if (mapping.map) u.image_px = e.mapped(*mapping.map);
  if (mapping.patch) u.patch = e.on_patch(*mapping.patch, resolution);
  return u;
}

// The colour planes of an interleaved tile of bytes, as PatchTile::planes_from_interleaved lays them out,
// into `planes`, whose every value is written.
void colour_planes_into(std::span<const std::uint8_t> tile, std::size_t channels, std::size_t samples,
                        ss::PatchTile::Planes& planes) {
  planes.channels = std::min<std::size_t>(channels, 3);
  planes.values.resize(planes.channels * samples);
  for (std::size_t n = 0; n < samples; ++n)
    for (std::size_t p = 0; p < planes.channels; ++p)
      planes.values[p * samples + n] = static_cast<float>(tile[n * channels + p]);
}

SelfSimilarityReading score_planes(const ss::PatchTile::Planes& planes, std::size_t resolution,
                                   const SelfSimilarityMapping& mapping) {
  SelfSimilarityReading out;
  const ss::PatchTile view{planes.values, planes.channels, resolution, resolution};
  const ss::SelfSimilarityParts parts = ss::zncc_self_similarity_parts(view, std::nullopt, ss::SelfSimilarityOptions{});
  out.radius = finite_or_none(parts.whole.radius);
  out.radius_middle = finite_or_none(parts.middle.radius);
  Grid9 radii{};
  std::array<ss::SelfSimilarityEllipse, 9> ellipses{};
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) {
      radii[3 * r + c] = parts.grid[r][c].radius;
      ellipses[3 * r + c] = parts.grid[r][c].ellipse;
    }
  out.radius_grid = radii;
  out.ellipse_grid = ellipses;
  out.tolerance = finite_or_none(parts.whole.tolerance);
  out.ellipse = units_of(parts.whole.ellipse, mapping, resolution);
  out.ellipse_middle = units_of(parts.middle.ellipse, mapping, resolution);
  out.surface = parts.whole.surface;
  return out;
}
}  // namespace

SelfSimilarityReading score_self_similarity(std::span<const float> tile, std::size_t channels, std::size_t resolution,
                                            const SelfSimilarityMapping& mapping) {
  if (channels == 0 || resolution <= 2 || tile.size() != channels * resolution * resolution) return {};
  return score_planes(ss::PatchTile::planes_from_interleaved(tile, resolution, resolution, channels),
                      resolution, mapping);
}

SelfSimilarityReading score_self_similarity(std::span<const std::uint8_t> tile, std::size_t channels,
                                            std::size_t resolution, const SelfSimilarityMapping& mapping) {
  if (channels == 0 || resolution <= 2 || tile.size() != channels * resolution * resolution) return {};
  // The planes keep their storage between readings on a thread.
  patch::PooledScratch<ss::PatchTile::Planes> planes;
  colour_planes_into(tile, channels, resolution * resolution, *planes);
  return score_planes(*planes, resolution, mapping);
}

}  // namespace orvane_core::bench
