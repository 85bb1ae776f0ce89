/*
 * Moves reconstruction points between finite positions and directions at infinity, which are
 * stored with w = 0. classify_points_at_infinity scores each track's rays and promotes, refits,
 * demotes or keeps its point; materialize_points_at_infinity gives points at infinity a finite
 * position along their direction. Both edit a clone, collect one PatchFix per changed point and
 * release that point's constraint. They then apply the fixes in one pass and recount the points at
 * infinity, so that dependent data follows the new positions. Distances handed to the fixes are
 * measured from the camera centroid.
 */
#include "orvane_core/analysis/infinity/convert.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "orvane_core/analysis/infinity/discover.hpp"
#include "orvane_core/analysis/infinity/patch_fix.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::infinity {

namespace rn = reconstruction::noise;
namespace pob = analysis::point_or_bearing;
namespace tpob = reconstruction::triangulation::point_or_bearing;
using reconstruction::ReconstructionError;
using reconstruction::ZuvoReconstruction;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double norm(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// The plain least-squares fit of both models, when it gives a point in front of every ray, clearly
// preferred over the bearing, and usable at `min_depth`.
std::optional<Vec3> accepted_fit(std::span<const Vec3> dirs, std::span<const Vec3> centers,
                                 std::span<const pob::Mat2x3> weights, std::optional<Vec3> start,
                                 double min_depth) {
  const tpob::PointFitOptions options{std::nullopt, 20};
  const auto fit = tpob::fit_point_and_bearing(dirs, centers, weights, start, std::nullopt, options);
  // The negated >= also rejects a NaN likelihood ratio, which a plain < would let through.
  if (!fit || !fit->point || !fit->in_front_of_all_cameras ||
      !(fit->depth_likelihood_ratio >= pob::DEFAULT_DEPTH_LIKELIHOOD_RATIO_THRESHOLD))
    return std::nullopt;
  if (!pob::is_usable_point(*fit->point, dirs, centers, min_depth)) return std::nullopt;
  return fit->point;
}

}  // namespace

float mean_reprojection_error(const ZuvoReconstruction& r, std::span<const ObservationPixel> observations,
                              const std::array<double, 4>& position_xyzw) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& [image, px] : observations) {
    // Observations without a finite pixel, a residual or a finite length are left out of both sum
    // and count, so they do not dilute the mean. Residuals (3, 4) and (0, 1) have lengths 5 and 1
    // and give 3.
    if (!std::isfinite(px[0]) || !std::isfinite(px[1])) continue;
    ORVANE_CHECK(image < r.image_count(), "observation image index is below the image count");
    const auto& im = r.image_table.images[image];
    ORVANE_CHECK(im.camera_index < r.image_table.cameras.size(), "image camera index is below the camera count");
    const auto res = reconstruction::observation_reprojection_residual(im, r.image_table.cameras[im.camera_index],
                                                                       position_xyzw, {px[0], px[1]});
    if (!res) continue;
    const double length = std::sqrt((*res)[0] * (*res)[0] + (*res)[1] * (*res)[1]);
    if (!std::isfinite(length)) continue;
    sum += length;
    ++count;
  }
  // As the reconstruction's own error recomputation: nothing measurable is NaN, not a perfect 0.
  return count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : std::numeric_limits<float>::quiet_NaN();
}

Vec3 camera_centroid(const ZuvoReconstruction& r) {
  Vec3 c{0.0, 0.0, 0.0};
  const std::size_t n = r.image_count();
  // Without images the origin is returned, which avoids dividing by zero.
  if (n == 0) return c;
  for (const auto& im : r.image_table.images) {
    const auto x = im.camera_center();
    for (int k = 0; k < 3; ++k) c[k] += x[k];
  }
  for (double& v : c) v /= static_cast<double>(n);
  return c;
}

// The count is held in both the point set and the metadata, so it must be refreshed after any edit
// that changes whether w is 0. The test is exact, matching the literal 0.0 written on demotion.
void recount_points_at_infinity(ZuvoReconstruction& r) {
  std::size_t n = 0;
  for (const auto& p : r.point_set.points)
    if (p.position_xyzw[3] == 0.0) ++n;
  r.point_set.infinity_point_count = n;
  r.metadata.infinity_point_count = static_cast<decltype(r.metadata.infinity_point_count)>(n);
}

// Resets the point's row in the three parallel constraint columns together, so no distance or
// reference image outlives its constraint. Does nothing when the set has no constraint columns.
void release_constraint(reconstruction::PointSet& ps, std::size_t point) {
  if (!ps.constraints) return;
  auto& c = *ps.constraints;
  ORVANE_CHECK(point < c.point_constraints.size() && point < c.constraint_distances.size() &&
                   point < c.constraint_reference_images.size(),
               "constraint columns hold a row for every point");
  c.point_constraints[point] = 0;
  c.constraint_distances[point] = kNaN;
  c.constraint_reference_images[point] = reconstruction::kNoImage;
}

std::expected<std::pair<ZuvoReconstruction, ClassifySummary>, PointOrBearingError> classify_points_at_infinity(
    const ZuvoReconstruction& r, std::optional<double> sigma_px) {
  if (auto ok = pob::check_sigma(sigma_px); !ok) return std::unexpected(ok.error());
  if (auto refusal = r.image_table.unusable_camera())
    return std::unexpected(PointOrBearingError::from(ReconstructionError::unusable_camera(std::move(*refusal))));
  auto pixels = reconstruction::observation_pixels(r, std::vector<bool>(r.image_count(), true));
  if (!pixels) return std::unexpected(PointOrBearingError::from(std::move(pixels.error())));
  ClassifySummary summary;
  if (sigma_px) {
    summary.sigma_px = sigma_px;
  } else {
    summary.noise = rn::reprojection_noise_from_pixels(r, rn::PixelRows::of(pixels->array()));
    summary.sigma_px = summary.noise->sigma_px;
    // With no sigma given and none obtainable from the pixels, nothing can be weighted: the input
    // comes back unchanged, with the noise result in the summary.
    if (!summary.sigma_px) return std::pair{r, std::move(summary)};
  }

  // Listing the points in index order makes track p of the rays, scores and offsets belong to
  // point p, which the loop below relies on.
  const std::size_t P = r.point_count();
  std::vector<std::size_t> all(P);
  std::iota(all.begin(), all.end(), std::size_t{0});
  std::vector<ObservationPixel> observations;
  std::vector<std::size_t> obs_offsets;
  pob::point_observations(r, all, pixels->array(), observations, obs_offsets);
  const pob::RayBatch rays = pob::track_rays(r.image_table, observations, obs_offsets, *summary.sigma_px);
  const auto scores = tpob::bearing_score_batch(rays.dirs, rays.centers, rays.offsets, rays.weights);
  const Vec3 c = camera_centroid(r);
  const double min_depth = reconstruction::min_point_depth(r);

  ZuvoReconstruction out = r.clone_for_edit();
  auto& points = out.point_set.points;
  std::vector<PatchFix> fixes;
  for (std::size_t p = 0; p < P; ++p) {
    // A track without a score gives no basis for a decision, so its point stays as it is.
    if (!scores[p]) {
      ++summary.unscored;
      continue;
    }
    const auto& score = *scores[p];
    const auto dirs = rays.track_dirs(p);
    const auto centers = rays.track_centers(p);
    const auto weights = rays.track_weights(p);
    auto& point = points[p];
    // Copied before any branch overwrites the position, because demote still measures distances
    // from the old one.
    const Vec3 stored{point.position_xyzw[0], point.position_xyzw[1], point.position_xyzw[2]};
    const bool finite_verdict = pob::is_finite_verdict(score);
    const auto demote = [&] {
      const double unit = norm(score.bearing);
      const Vec3 d{score.bearing[0] / unit, score.bearing[1] / unit, score.bearing[2] / unit};
      point.position_xyzw = {d[0], d[1], d[2], 0.0};
      // The old distance sets the angular scale: 4 units from the centroid gives 1 / 4 = 0.25.
      // When the old position lies within min_depth of one of the track's cameras, or its distance
      // is zero or not finite, that scale has no meaning and the patch is cleared.
      bool too_close = false;
      for (const Vec3& centre : centers)
        if (norm(minus(stored, centre)) < min_depth) too_close = true;
      const double distance = norm(minus(stored, c));
      if (too_close || !(std::isfinite(distance) && distance != 0.0))
        fixes.push_back({p, PatchFix::Clear{}});
      else
        fixes.push_back({p, PatchFix::ToAngular{1.0 / distance, d}});
      ++summary.demoted;
    };
    // Branches that leave the point alone set this to false; the others push exactly one fix. The
    // two must stay in step, since the fixes drive the resets after the loop.
    bool changed = true;
    if (point.position_xyzw[3] == 0.0) {
      if (!finite_verdict) {
        ++summary.kept;
        // A point at infinity has no finite position to start from, so the fit gets no initial
        // guess. If the fit is rejected, the point stays at infinity.
        changed = false;
      } else if (const auto x = accepted_fit(dirs, centers, weights, std::nullopt, min_depth)) {
        point.position_xyzw = {(*x)[0], (*x)[1], (*x)[2], 1.0};
        fixes.push_back({p, PatchFix::ToWorld{norm(minus(*x, c))}});
        ++summary.promoted;
      } else {
        ++summary.no_usable_point;
        changed = false;
      }
    } else if (finite_verdict) {
      // A finite verdict judges the track, not the stored position, which may still be unusable.
      // The order is to keep it, then refit from it, then demote, and to leave it alone only when
      // the bearing is not in front of all cameras either.
      if (pob::is_usable_point(stored, dirs, centers, min_depth)) {
        ++summary.kept;
        changed = false;
      } else if (const auto x = accepted_fit(dirs, centers, weights, stored, min_depth)) {
        point.position_xyzw = {(*x)[0], (*x)[1], (*x)[2], point.position_xyzw[3]};
        fixes.push_back({p, PatchFix::Clear{}});
        ++summary.refitted;
      } else if (score.bearing_in_front_of_all_cameras) {
        demote();
      } else {
        ++summary.left_unusable;
        changed = false;
      }
    } else if (score.bearing_in_front_of_all_cameras) {
      demote();
    } else {
      ++summary.bearing_behind_camera;
      changed = false;
    }
    if (!changed) continue;
    // The old normal and error describe the previous position. Offsets {0, 3, 5} give point 1 the
    // two observations starting at index 3.
    point.normal = {0.0f, 0.0f, 0.0f};
    const auto own = std::span(observations).subspan(obs_offsets[p], obs_offsets[p + 1] - obs_offsets[p]);
    point.error = mean_reprojection_error(out, own, point.position_xyzw);
  }
  for (const PatchFix& fix : fixes) {
    if (auto& confidence = out.point_set.normal_confidence) {
      ORVANE_CHECK(fix.point < confidence->size(), "normal confidences hold a row for every point");
      (*confidence)[fix.point] = 0;
    }
    release_constraint(out.point_set, fix.point);
  }
  // Runs after the loop, when the positions and constraint rows are final.
  apply_patch_fixes(out, fixes);
  recount_points_at_infinity(out);
  return std::pair{std::move(out), std::move(summary)};
}

std::expected<ZuvoReconstruction, ReconstructionError> materialize_points_at_infinity(const ZuvoReconstruction& r) {
  if (auto refusal = r.image_table.unusable_camera())
    return std::unexpected(ReconstructionError::unusable_camera(std::move(*refusal)));
  if (r.image_count() == 0) return r;
  const auto centres = r.camera_centers();
  const Vec3 c = camera_centroid(r);
  // The fallback distance is the largest camera distance from the centroid, but at least 1, so it
  // stays positive when the cameras coincide.
  double fallback = 1.0;
  for (const auto& x : centres) {
    const double d = norm(minus(x, c));
    if (d > fallback) fallback = d;  // NaN never wins
  }
  const std::vector<double> focal = per_image_focal_max(r);
  ZuvoReconstruction out = r.clone_for_edit();
  std::vector<PatchFix> fixes;
  for (std::size_t p = 0; p < out.point_count(); ++p) {
    auto& x = out.point_set.points[p].position_xyzw;
    // Skips finite points, and also a zero direction, whose normalisation would divide by zero.
    if (x[3] != 0.0 || (x[0] == 0.0 && x[1] == 0.0 && x[2] == 0.0)) continue;
    const double length = norm({x[0], x[1], x[2]});
    const Vec3 d{x[0] / length, x[1] / length, x[2] / length};
    double D = 0.0;
    for (const auto& o : out.observations_for_point(static_cast<std::uint32_t>(p))) {
      ORVANE_CHECK(o.image_index < centres.size(), "observation image index is below the image count");
      // Splits the offset from camera to centroid into parts along and across the direction; only
      // the part across shifts the point's image. An offset of 0.5 across with focal 1000 gives D
      // = 500, where the shift is about 1000 · 0.5 / 500 = 1 pixel. The largest D over the
      // observing cameras keeps the others at about that or less.
      const Vec3 e = minus(c, centres[o.image_index]);
      const double along = e[0] * d[0] + e[1] * d[1] + e[2] * d[2];
      const Vec3 b{e[0] - along * d[0], e[1] - along * d[1], e[2] - along * d[2]};
      const double parallax = norm(b) * focal[o.image_index];
      if (parallax > D) D = parallax;
    }
    // D is still 0 when the point has no observations or its cameras lie on the line through the
    // centroid along d; an infinite D is replaced too.
    if (!(std::isfinite(D) && D > 0.0)) D = fallback;
    x = {c[0] + D * d[0], c[1] + D * d[1], c[2] + D * d[2], 1.0};
    fixes.push_back({p, PatchFix::ToWorld{D}});
    release_constraint(out.point_set, p);
  }
  apply_patch_fixes(out, fixes);
  recount_points_at_infinity(out);
  return out;
}

}  // namespace orvane_core::analysis::infinity
