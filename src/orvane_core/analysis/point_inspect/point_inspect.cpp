/*
 * Turns the track of one stored point into world rays and derives its geometry from them.
 * inspect_point loads the pixels of the observing images, then walks the track once, recording
 * each observation and, where the pixel is finite, appending to three parallel lists: direction,
 * camera centre and angular noise. Those lists feed the triangulation, the depth uncertainty and
 * the ray spread. The verdict takes a separate path: point_or_bearing_scores starts again from the
 * reconstruction with its own measured noise, so noise_px influences the depth uncertainty but not
 * the verdict.
 */
#include "orvane_core/analysis/point_inspect/point_inspect.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::point_inspect {

namespace pob = analysis::point_or_bearing;
namespace tri = reconstruction::triangulation;

namespace {

constexpr double kDegrees = 180.0 / std::numbers::pi;

// Diagonal of the axis-aligned box around the points. Centres (0,0,0) and (1,0,0) give 1; a single
// point or an empty list gives 0, so a track without usable rays has a baseline span of 0.
double box_diagonal(const std::vector<Vec3>& points) {
  if (points.empty()) return 0.0;
  Vec3 lo = points[0], hi = points[0];
  for (const auto& p : points)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  return std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                   (hi[2] - lo[2]) * (hi[2] - lo[2]));
}

}  // namespace

std::expected<PointInspection, reconstruction::ReconstructionError> inspect_point(
    const reconstruction::ZuvoReconstruction& r, std::size_t point_index, double noise_px) {
  ORVANE_CHECK(point_index < r.point_count(), "point index is below the point count");
  if (auto refusal = r.image_table.unusable_camera())
    return std::unexpected(reconstruction::ReconstructionError::unusable_camera(std::move(*refusal)));
  const auto& stored = r.point_set.points[point_index];
  PointInspection out;
  out.w = stored.position_xyzw[3];
  out.position = {stored.position_xyzw[0], stored.position_xyzw[1], stored.position_xyzw[2]};
  out.error = stored.error;
  out.color = stored.color_rgb;

  const auto track = r.observations_for_point(static_cast<std::uint32_t>(point_index));
  // Marks the images in this point's track, so that pixels are requested for those images and not
  // for the whole reconstruction.
  std::vector<bool> mask(r.image_count(), false);
  for (const auto& o : track) {
    ORVANE_CHECK(o.image_index < mask.size(), "observation image index is below the image count");
    mask[o.image_index] = true;
  }
  auto pixels = reconstruction::observation_pixels(r, mask);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  const auto& px = pixels->array();

  const double stored_error = static_cast<double>(stored.error);
  // The larger of the two noise levels wins: a stored error of 0.25 with noise_px 1.0 gives 1.0,
  // while noise_px 0.1 gives 0.25. std::fmax also ignores a NaN on one side, so a NaN stored error
  // falls back to noise_px.
  const double floor = std::fmax(stored_error, noise_px);
  const auto* sift = std::get_if<reconstruction::SiftFiles>(&r.point_set.observation_source);
  // Feature indexes and pixels are laid out by reconstruction-wide observation row, so entry k of
  // this track sits at first_row + k in both.
  const std::size_t first_row = r.point_set.observation_offsets[point_index];
  std::vector<Vec3> dirs, centers;
  std::vector<double> sigma_rad;
  for (std::size_t k = 0; k < track.size(); ++k) {
    const std::size_t row = first_row + k;
    const auto& o = track[k];
    const auto& im = r.image_table.images[o.image_index];
    ORVANE_CHECK(im.camera_index < r.image_table.cameras.size(), "image camera index is below the camera count");
    const auto& cam = r.image_table.cameras[im.camera_index];
    ObservationInspection obs;
    obs.image_index = o.image_index;
    obs.image_name = im.name;
    if (sift != nullptr) {
      ORVANE_CHECK(row < sift->feature_indexes.size(), "feature indexes hold a row for every observation");
      obs.feature_index = sift->feature_indexes[row];
    }
    ORVANE_CHECK(row < px.rows(), "pixels hold a row for every observation");
    const double x = px.values[2 * row], y = px.values[2 * row + 1];
    // An unreadable pixel still gets its record, which keeps the observations in step with the
    // track, but it adds no ray. From here on dirs, centers and sigma_rad may be shorter than the
    // observations, and index k no longer addresses them.
    if (!std::isfinite(x) || !std::isfinite(y)) {
      obs.incidence_deg = std::numeric_limits<double>::quiet_NaN();
      out.observations.push_back(std::move(obs));
      continue;
    }
    const Vec3 ray = cam.pixel_to_ray({x, y});
    const double n2 = ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2];
    // The camera looks along negative z, hence the minus sign: a ray (-1, 0, -4) gives acos(4 /
    // sqrt(17)), about 14.04 degrees. The clamp stops rounding from pushing the cosine past 1,
    // where acos returns NaN.
    obs.incidence_deg = n2 > 0.0 ? std::acos(std::clamp(-ray[2] / std::sqrt(n2), -1.0, 1.0)) * kDegrees : 0.0;
    out.observations.push_back(std::move(obs));
    const auto rt = im.camera_to_world_rotation_flat();
    Vec3 d{rt[0] * ray[0] + rt[1] * ray[1] + rt[2] * ray[2], rt[3] * ray[0] + rt[4] * ray[1] + rt[5] * ray[2],
           rt[6] * ray[0] + rt[7] * ray[1] + rt[8] * ray[2]};
    // Unit length matters below: the mean direction weighs the rays equally, and the dot product
    // with it is read directly as a cosine.
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (length > 0.0)
      for (double& v : d) v /= length;
    const auto k_ = cam.model.focal_principal();
    dirs.push_back(d);
    centers.push_back(im.camera_center());
    // Small-angle conversion from pixels to radians: 1 pixel at a focal length of 500 pixels is
    // 0.002 rad.
    sigma_rad.push_back(floor / std::fmax(k_.fx, k_.fy));
  }

  out.finite_horizon = box_diagonal(r.camera_centers());
  // Two offsets describe a batch of one track, so the result is read at index 0. With no usable
  // ray they are {0, 0}, which is still one track, an empty one.
  const std::size_t offsets[2] = {0, dirs.size()};
  const auto t = tri::triangulate_batch(dirs, centers, offsets);
  const auto u = tri::depth_uncertainty_batch(t, dirs, centers, offsets, sigma_rad);
  out.triangulated_point = t[0].point;
  out.eigenvalues = t[0].eigenvalues;
  out.condition_number = t[0].condition_number;
  out.in_front = t[0].in_front_of_all_cameras;
  out.depth = u[0].depth;
  out.sigma = u[0].sigma;
  out.inverse_depth_z = u[0].inverse_depth_z;
  out.resolvable_distance = u[0].resolvable_distance;

  const std::size_t one[1] = {point_index};
  const auto scored = pob::point_or_bearing_scores(r, std::span<const std::size_t>(one), std::nullopt,
                                                   pob::PointFitOptions{std::nullopt, 20});
  // A refused scoring or an unscored point is not a failure of the inspection: the four optional
  // fields just stay empty together. Reading the fit column here relies on the fit options passed
  // above.
  if (scored && scored->scores[0]) {
    out.sigma_px = scored->sigma_px;
    out.score = scored->scores[0];
    out.fit = (*scored->fit)[0];
    out.verdict = pob::is_finite_verdict(*out.score);
  }

  Vec3 sum{0.0, 0.0, 0.0};
  for (const auto& d : dirs)
    for (int a = 0; a < 3; ++a) sum[a] += d[a];
  const double sum_length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
  // Rays that cancel out have no mean direction, and dividing by a zero length would give NaN; the
  // angle then keeps its default of 0.
  if (!dirs.empty() && sum_length > 0.0) {
    const Vec3 m{sum[0] / sum_length, sum[1] / sum_length, sum[2] / sum_length};
    for (const auto& d : dirs) {
      // Measured from the mean direction, not between pairs of rays: two rays 14 degrees apart
      // report 7.
      const double angle = std::acos(std::clamp(d[0] * m[0] + d[1] * m[1] + d[2] * m[2], -1.0, 1.0)) * kDegrees;
      if (angle > out.max_ray_angle_deg) out.max_ray_angle_deg = angle;  // NaN never wins
    }
  }
  out.baseline_span = box_diagonal(centers);
  return out;
}

}  // namespace orvane_core::analysis::point_inspect
