/*
 * Carries a track fit through its geometry: check the track, square its patch, triangulate the
 * sightings, move the keypoints and place the new frame. Refusals come back as FitError values,
 * and a coordinate that is not finite is stopped at triangulation. Of the functions here only
 * update_observations changes its argument. The frame should pass through fitting_patch before
 * place_frame, which reads just the first half extent of a patch it takes to be square.
 */
#include "orvane_core/bench/fit_geometry.hpp"

#include <cmath>

#include "orvane_core/bench/rounds.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"

namespace orvane_core::bench {

namespace tri = orvane_core::reconstruction::triangulation;
using orvane_core_base::geometry::norm;

std::optional<FitError> fit_preconditions(const EditableTrack& track) {
  const TrackStage* ts = track.track_stage();
  if (!ts) return std::nullopt;
  // The frame is tested before the count, so a track failing both is reported as having no frame.
  if (!ts->frame) return FitError::no_patch_frame();
  const std::size_t in = track.verdict_counts().first;
  if (in < 2) return FitError::too_few_in(in);
  return std::nullopt;
}

OrientedPatch fitting_patch(const OrientedPatch& frame) {
  OrientedPatch p = frame;
  // The geometric mean keeps the patch's area: 0.1 by 0.4 becomes 0.2 by 0.2.
  const double s = std::sqrt(frame.half_extent[0] * frame.half_extent[1]);
  p.half_extent = {s, s};
  return p;
}

std::expected<double, FitError> settle_noise(const std::optional<double>& sigma_px,
                                             const reconstruction::EditedReconstruction& edited) {
  if (sigma_px) {
    // The negated comparison also refuses NaN, for which a plain sigma <= 0 test would be false;
    // isfinite then catches infinity.
    if (!(*sigma_px > 0.0) || !std::isfinite(*sigma_px)) return std::unexpected(FitError::bad_noise_level(*sigma_px));
    return *sigma_px;
  }
  auto measured = edited.base_reprojection_noise_px();
  if (!measured) return std::unexpected(FitError::no_noise_level(measured.error()));
  return *measured;
}

std::expected<RayTriangulation, FitError> triangulate_rays(std::span<const Sighting> sightings,
                                                           std::span<const ProjectedImage> views, double sigma_px) {
  if (sightings.size() < 2) return std::unexpected(FitError::too_few_in(sightings.size()));
  TrackRays rays = TrackRays::of_sightings(sightings, views, sigma_px);
  // Counted again because of_sightings can return fewer rays than sightings, for instance when a
  // pixel is NaN.
  if (rays.directions.size() < 2)
    return std::unexpected(FitError::too_few_rays(rays.directions.size(), sightings.size()));
  // Offsets bound each track's rays in the batch, so {0, n} describes a single track and its
  // result is entry 0.
  const std::size_t offsets[] = {0, rays.directions.size()};
  const auto t = tri::triangulate_batch(rays.directions, rays.centres, offsets);
  const Vec3& p = t.at(0).point;
  if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
    return std::unexpected(FitError::no_triangulation());
  return RayTriangulation{t[0], std::move(rays)};
}

std::expected<RayTriangulation, FitError> triangulate_in_seeds(const EditableTrack& track,
                                                               std::span<const ProjectedImage> views, double sigma_px) {
  std::vector<Sighting> sightings;
  for (const Observation& o : track.observations) {
    // Skipped observations also leave the count, so a refusal can report fewer observations than
    // have an In verdict.
    if (o.verdict != Verdict::In || o.image >= views.size()) continue;
    if (const auto site = o.site()) sightings.push_back({*site, o.image});
  }
  return triangulate_rays(sightings, views, sigma_px);
}

double walked_distance(const Observation& o, const Fit& fit, std::span<const ProjectedImage> views,
                       const OrientedPatch& patch, std::uint32_t resolution) {
  const std::optional<Vec2d> site = o.site();
  return site && o.image < views.size() ? grid_distance(patch, views[o.image], *site, fit.position, resolution)
                                        : std::numeric_limits<double>::quiet_NaN();
}

std::size_t update_observations(EditableTrack& track, const Fits& fits, std::span<const ProjectedImage> views,
                                const OrientedPatch& patch, std::uint32_t resolution) {
  std::size_t kept = 0;
  const double bound = track.thresholds.max_shift_px;
  for (std::size_t i = 0; i < track.observations.size(); ++i) {
    Observation& o = track.observations[i];
    // Taken before the slot is created or changed, so it is the seed the observation held on
    // entry.
    const std::optional<Vec2d> site = o.site();
    if (!o.track) o.track = TrackMeasurement{};
    TrackMeasurement& m = *o.track;
    // Walks from an earlier update are cleared first; otherwise an observation that now moves or
    // has no fit would still show one.
    m.walked_px.reset();
    m.walked_to.reset();
    m.walked_zncc.reset();
    m.walked_zncc_middle.reset();
    m.walked_zncc_grid.reset();
    const auto fit = fits.find(i);
    const auto narrow = [](const Vec2d& p) {
      return std::array<float, 2>{static_cast<float>(p[0]), static_cast<float>(p[1])};
    };
    if (fit == fits.end()) {
      // Without a fit the keypoint falls back to the site, or is emptied when there is none.
      m.keypoint = site ? std::optional(narrow(*site)) : std::nullopt;
      continue;
    }
    const double d = walked_distance(o, fit->second, views, patch, resolution);
    // A NaN distance, from a missing site or view, goes to the else branch and takes the fit. A
    // finite one implies a site, which allows the dereference below. A distance equal to the bound
    // still moves: with a bound of 3, 1.5 and 3 move and 12 stays.
    if (std::isfinite(d) && d > bound) {
      m.keypoint = narrow(*site);
      m.walked_px = d;
      m.walked_to = fit->second.position;
      m.walked_zncc = fit->second.zncc;
      m.walked_zncc_middle = fit->second.zncc_middle;
      m.walked_zncc_grid = fit->second.zncc_grid;
      ++kept;
    } else {
      m.keypoint = narrow(fit->second.position);
    }
  }
  return kept;
}

std::optional<double> projected_size_px(const OrientedPatch& patch, const ProjectedImage& view) {
  std::array<Vec2d, 4> px{};
  // Entries 0 and 1 are the two ends of the u axis, 2 and 3 those of the v axis; the spans below
  // depend on this pairing.
  const std::array<std::pair<int, double>, 4> ends{{{0, 1.0}, {0, -1.0}, {1, 1.0}, {1, -1.0}}};
  for (std::size_t k = 0; k < 4; ++k) {
    const auto [axis, sign] = ends[k];
    const Vec3& a = axis == 0 ? patch.u_axis : patch.v_axis;
    const double h = sign * patch.half_extent[axis];
    const Vec3 p{patch.center[0] + h * a[0], patch.center[1] + h * a[1], patch.center[2] + h * a[2]};
    const auto q = view.camera.project_homogeneous(view.cam_from_world, p, patch.w);
    // One end that does not project leaves the whole size undefined.
    if (!q) return std::nullopt;
    px[k] = {(*q)[0], (*q)[1]};
  }
  const double a = 0.5 * std::hypot(px[0][0] - px[1][0], px[0][1] - px[1][1]);
  const double b = 0.5 * std::hypot(px[2][0] - px[3][0], px[2][1] - px[3][1]);
  const double s = std::sqrt(a * b);
  // Zero and NaN products are refused because place_frame divides by this size and takes a
  // logarithm.
  if (!(a * b > 0.0) || !std::isfinite(s)) return std::nullopt;
  return s;
}

namespace {
// exp of the mean log distance from the in views' camera centres to p, over the finite positive ones.
std::optional<double> geometric_mean_distance(const Vec3& p, std::span<const ProjectedImage> views,
                                              std::span<const std::uint32_t> in_images) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::uint32_t image : in_images) {
    if (image >= views.size()) continue;
    const Vec3 c = views[image].cam_from_world.inverse_translation_origin();
    const double d = std::hypot(c[0] - p[0], c[1] - p[1], c[2] - p[2]);
    // A camera exactly at p would add log 0 and pull the whole mean to zero. Distances of 2 and 8
    // average to 4.
    if (!std::isfinite(d) || !(d > 0.0)) continue;
    sum += std::log(d);
    ++n;
  }
  if (n == 0) return std::nullopt;
  return std::exp(sum / static_cast<double>(n));
}
}  // namespace

OrientedPatch place_frame(const OrientedPatch& fitting, const Vec3& x, bool at_infinity,
                          std::span<const ProjectedImage> views, std::span<const std::uint32_t> in_images) {
  const double s = fitting.half_extent[0];
  const Vec3 minus_x{-x[0], -x[1], -x[2]};
  OrientedPatch candidate;
  // Both patches are bearings, so the extent needs no conversion, and the early return skips the
  // rescaling at the end.
  if (fitting.at_infinity() && at_infinity) {
    candidate = OrientedPatch::from_center_normal(x, minus_x, fitting.v_axis, {s, s});
    candidate.w = 0.0;
    return candidate;
  }
  if (fitting.at_infinity()) {
    // A bearing's extent is relative to unit distance, so becoming a point multiplies it by the
    // mean camera distance: 0.04 at 5 gives 0.2. If no view yields a distance, the factor is 1.
    const double h = s * geometric_mean_distance(x, views, in_images).value_or(1.0);
    candidate = fitting;
    candidate.center = x;
    candidate.half_extent = {h, h};
    candidate.w = 1.0;
  } else if (at_infinity) {
    // The distance is measured to the old centre, since the new x is a direction. The conversion
    // divides here: 0.2 at 5 gives 0.04.
    const auto d = geometric_mean_distance(fitting.center, views, in_images);
    const double h = d ? s / *d : s;
    candidate = OrientedPatch::from_center_normal(x, minus_x, fitting.v_axis, {h, h});
    candidate.w = 0.0;
  } else {
    candidate = fitting;
    candidate.center = x;
    candidate.w = 1.0;
  }
  // The extent so far is only an estimate, so it is rescaled by the geometric mean of the size
  // ratios. A view shrinking from 20 to 10 px gives 2; a second growing from 20 to 40 gives 0.5,
  // and together they give 1. Views where either patch has no size are left out.
  double sum = 0.0;
  std::size_t n = 0;
  for (std::uint32_t image : in_images) {
    if (image >= views.size()) continue;
    const auto before = projected_size_px(fitting, views[image]);
    const auto after = projected_size_px(candidate, views[image]);
    if (!before || !after) continue;
    sum += std::log(*before / *after);
    ++n;
  }
  if (n > 0) {
    const double g = std::exp(sum / static_cast<double>(n));
    // If the factor is unusable, or no view contributed, the estimate stands.
    if (std::isfinite(g) && g > 0.0) candidate.half_extent = {candidate.half_extent[0] * g, candidate.half_extent[1] * g};
  }
  return candidate;
}

}  // namespace orvane_core::bench
