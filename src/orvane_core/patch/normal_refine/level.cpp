/*
 * Picks the views and grid cells over which candidate normals near a given one are compared. Views
 * are filtered first by the share of window weight they see, then the cells are cut to those valid
 * in every kept view, so each cell has a sample in each view.
 */
#include "orvane_core/patch/normal_refine/level.hpp"

#include <algorithm>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::normal_refine {

std::optional<LevelContext> build_level_context(
    const OrientedPatch& patch, const Vec3& normal, std::span<const ProjectedImage> views,
    std::uint32_t resolution, std::span<const double> weights, const NormalRefineParams& params,
    std::optional<std::span<const std::optional<Keypoint>>> keypoints) {
  ORVANE_CHECK(!keypoints || keypoints->size() >= views.size(), "level context: fewer keypoints than views");
  const std::size_t cells = static_cast<std::size_t>(resolution) * resolution;
  ORVANE_CHECK(weights.size() >= cells, "level context: fewer window weights than grid cells");
  OrientedPatch p = OrientedPatch::from_center_normal(patch.center, normal, patch.v_axis, patch.half_extent);
  // The factory takes no w, so it is carried over before at_infinity() is asked below.
  p.w = patch.w;
  double total = 0.0;
  for (std::size_t i = 0; i < cells; ++i)
    if (weights[i] > 0.0) total += weights[i];
  // Also keeps the division by total below defined.
  if (!(total > 0.0)) return std::nullopt;

  LevelContext ctx;
  std::vector<bool> seen_by_all(cells, true);
  for (std::size_t j = 0; j < views.size(); ++j) {
    if (!p.at_infinity() && !p.is_front_facing(views[j].cam_from_world)) continue;
    const std::optional<Keypoint> keypoint = keypoints ? (*keypoints)[j] : std::nullopt;
    const std::vector<bool> mask = view_valid_mask(p, views[j], resolution, weights, keypoint);
    double seen = 0.0;
    for (std::size_t i = 0; i < cells; ++i)
      if (mask[i]) seen += weights[i];
    // Negated so that a NaN share drops the view too.
    if (!(seen / total >= params.min_valid_fraction)) continue;
    ctx.views.push_back(j);
    // Reached by kept views only; a dropped view costs no cells.
    for (std::size_t i = 0; i < cells; ++i) seen_by_all[i] = seen_by_all[i] && mask[i];
  }
  if (ctx.views.size() < std::max<std::size_t>(params.min_views, 2)) return std::nullopt;
  for (std::size_t i = 0; i < cells; ++i) {
    if (weights[i] > 0.0 && seen_by_all[i]) {
      // Row-major index, parallel to ctx.weights: at resolution 24, cell 50 is column 2, row 2.
      ctx.cells.push_back(i);
      ctx.weights.push_back(weights[i]);
    }
  }
  if (ctx.cells.size() < 8) return std::nullopt;
  return ctx;
}

}  // namespace orvane_core::patch::normal_refine
