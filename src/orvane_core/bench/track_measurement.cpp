/*
 * Builds the new track slot of an observation from the outcome of its reading, and measures how
 * far a refined cluster member moved from its seed. The slot is filled in stages: walked fields
 * carried over from the old slot, then scores or a reason, then the geometry that needs a site,
 * and last the self-similarity of a tile rendered from the view's pyramid. Pixel distances, the
 * ray angle and the drift pass through a finiteness filter, so a degenerate case leaves an empty
 * field instead of a NaN.
 */
#include "orvane_core/bench/track_measurement.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "orvane_core/bench/score_self_similarity.hpp"
#include "orvane_core/camera/mip_render.hpp"
#include "orvane_core/camera/remap.hpp"
#include "orvane_core/camera/warp_map.hpp"

namespace orvane_core::bench {

namespace {
std::optional<double> finite(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

// Empty both when the point does not project and when the distance is not finite; callers cannot
// tell the two apart.
std::optional<double> pixel_distance(const ProjectedImage& view, const Vec2d& site, const Vec3& xyz, double w) {
  const auto p = view.camera.project_homogeneous(view.cam_from_world, xyz, w);
  if (!p) return std::nullopt;
  return finite(std::hypot((*p)[0] - site[0], (*p)[1] - site[1]));
}

// The self-similarity of the tile the patch, slid onto the site's ray, shows in the view.
SelfSimilarityReading own_tile(const ProjectedImage& view, const OrientedPatch& patch, const Vec2d& site,
                               std::uint32_t resolution) {
  // If the patch cannot be slid onto the site's ray, the unmoved patch is rendered, so the tile
  // may then be centred away from the site.
  const OrientedPatch moved = patch.anchored_at_keypoint(view.camera, view.cam_from_world, site).value_or(patch);
  // Level 0 is read below for the channel count, so an empty pyramid has to leave here with a
  // default reading.
  if (view.pyramid.size() == 0) return {};
  auto warp = camera::warp_map::WarpMap::from_patch(moved, view.camera, view.cam_from_world, resolution);
  const std::size_t channels = view.pyramid[0].channels();
  SelfSimilarityMapping mapping;
  // Without a Jacobian the map keeps its default, but the tile is still scored.
  if (const auto j = camera::warp_map::patch_grid_jacobian(moved, view.camera, view.cam_from_world, resolution))
    mapping.map = patch::self_similarity::Mat2{{{(*j)[0], (*j)[1]}, {(*j)[2], (*j)[3]}}};
  mapping.patch = moved;
  if (camera::mip_render::usable(warp)) {
    // The one-pass route gives the remapper's bytes without the full decomposition; its buffers are kept
    // per thread, as every observation of a reading renders one such tile.
    thread_local std::vector<std::uint8_t> levels, bytes;
    const std::size_t pixels = std::size_t{warp.width()} * warp.height();
    // resize fits the length to this tile and reuses capacity from earlier ones; old contents stay
    // until they are overwritten.
    levels.resize(pixels);
    camera::mip_render::levels_into(warp, view.pyramid.size(), levels);
    bytes.resize(pixels * channels);
    camera::mip_render::count_remap(
        warp, camera::mip_render::sample_filled_into(view.pyramid, warp, levels, bytes), channels);
    return score_self_similarity(std::span<const std::uint8_t>(bytes), channels, resolution, mapping);
  }
  // The fallback remapper works from the decomposition, so it is computed before the remap.
  warp.compute_svd();
  const camera::image::ImageU8 image = camera::remap::remap_bilinear_mip(view.pyramid, warp);
  return score_self_similarity(image.bytes(), image.channels(), resolution, mapping);
}
}  // namespace

std::pair<TrackMeasurement, bool> track_measurement(const Observation& observation, const std::optional<Reading>& reading,
                                                    const std::optional<Unmeasured>& reason, const ProjectedImage& view,
                                                    const OrientedPatch& patch, const std::optional<Vec3>& position,
                                                    std::uint32_t resolution) {
  TrackMeasurement m;
  // Only these fields survive from the old slot. Scores and offsets of an earlier round are
  // dropped, because m starts out empty.
  if (observation.track) {
    const TrackMeasurement& old = *observation.track;
    m.keypoint = old.keypoint;
    m.walked_px = old.walked_px;
    m.walked_to = old.walked_to;
    m.walked_zncc = old.walked_zncc;
    m.walked_zncc_middle = old.walked_zncc_middle;
    m.walked_zncc_grid = old.walked_zncc_grid;
  }
  // The centre score alone decides. With a NaN zncc the middle and grid scores are dropped too,
  // and a reason is written, though the seed shift below is still kept.
  const bool measured = reading && std::isfinite(reading->zncc);
  if (measured) {
    m.zncc = reading->zncc;
    if (std::isfinite(reading->zncc_middle)) m.zncc_middle = reading->zncc_middle;
    m.zncc_grid = reading->zncc_grid;
  } else {
    m.reason = reason ? *reason : Unmeasured{unmeasured::Unscored{}};
  }
  if (reading) m.seed_shift_px = finite(reading->seed_shift_px);
  const auto site = observation.site();
  // Without a site there is no geometry to compare with, yet the scores and the flag already
  // stand.
  if (!site) return {m, measured};
  m.projection_offset_px = pixel_distance(view, *site, patch.center, patch.w);
  if (position) {
    // A position that does not project leaves both the reprojection error and the ray angle empty.
    if (view.camera.project_homogeneous(view.cam_from_world, *position, patch.w)) {
      m.reprojection_error = pixel_distance(view, *site, *position, patch.w);
      const Vec3 ray = view.camera.pixel_to_ray({(*site)[0], (*site)[1]});
      const Vec3 r = view.cam_from_world.rotation.rotate_vector(*position);
      const Vec3& t = view.cam_from_world.translation;
      // The position in the camera frame as R·X + w·t: w = 1 is the usual transform, while w = 0
      // drops the translation and leaves a pure direction.
      const Vec3 q{r[0] + patch.w * t[0], r[1] + patch.w * t[1], r[2] + patch.w * t[2]};
      const double c = orvane_core_base::geometry::dot(ray, q) /
                       (orvane_core_base::geometry::norm(ray) * orvane_core_base::geometry::norm(q));
      // Rounding can push the cosine of two parallel vectors just above 1, where acos would give
      // NaN; the clamp turns that into an angle of 0.
      m.ray_angle_deg = finite(std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / std::numbers::pi);
    }
  }
  m.self_similarity = own_tile(view, patch, *site, resolution);
  return {m, measured};
}

std::optional<double> cluster_shift_px(const Vec2d& seed_position, const Shape2& seed_shape, const Vec2d& position,
                                       double radius, std::uint32_t refine_resolution) {
  const double det = seed_shape[0][0] * seed_shape[1][1] - seed_shape[0][1] * seed_shape[1][0];
  // The negated comparison rejects a NaN radius as well as zero and negative ones.
  if (!(radius > 0.0) || !std::isfinite(det) || det == 0.0) return std::nullopt;
  const double dx = position[0] - seed_position[0], dy = position[1] - seed_position[1];
  const double lx = (seed_shape[1][1] * dx - seed_shape[0][1] * dy) / det;
  const double ly = (-seed_shape[1][0] * dx + seed_shape[0][0] * dy) / det;
  return finite(std::hypot(lx, ly) * static_cast<double>(refine_resolution) / (2.0 * radius));
}

}  // namespace orvane_core::bench
