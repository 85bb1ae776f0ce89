/*
 * Scores chosen points of a reconstruction as finite or at infinity. point_or_bearing_scores
 * validates its arguments, loads one set of pixels, settles the noise level, and then passes the
 * data through point_observations and track_rays to the batch scorer and, on request, the batch
 * fit. Observations and rays are stored flat, with running offsets marking where each point
 * begins, and results stay in the order of point_indexes. is_finite_verdict turns a score into a
 * yes or no.
 */
#include "orvane_core/analysis/point_or_bearing/point_or_bearing.hpp"

#include <cmath>
#include <limits>
#include <numeric>

#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::point_or_bearing {

namespace rn = reconstruction::noise;
namespace tpob = reconstruction::triangulation::point_or_bearing;

// The bearing model must fit badly, and one of two depth measures must back that up. At threshold
// 25, a bearing cost of 40 with a depth score of 10 and a midpoint bound of 30 is finite; a
// bearing cost of 20 is not, whatever the other two say.
bool is_finite_verdict(const BearingScore& score, double threshold) {
  return score.bearing_cost >= threshold && (score.depth_score >= threshold || score.midpoint_bound >= threshold);
}

// An absent sigma passes, since it asks for the noise to be measured. The finiteness test is
// needed beside the sign test because infinity is greater than zero.
std::expected<void, PointOrBearingError> check_sigma(std::optional<double> sigma_px) {
  if (sigma_px && !(std::isfinite(*sigma_px) && *sigma_px > 0.0))
    return std::unexpected(PointOrBearingError::invalid_sigma(*sigma_px));
  return {};
}

// Both output vectors are overwritten, so a caller can reuse them. Points with 2, 0 and 3
// observations give offsets 0, 2, 2, 5. Unreadable pixels are copied as NaN here and left for
// track_rays to drop, which keeps these offsets equal to the track lengths.
void point_observations(const reconstruction::ZuvoReconstruction& r, std::span<const std::size_t> points,
                        const reconstruction::NdArray<float>& pixels, std::vector<ObservationPixel>& observations,
                        std::vector<std::size_t>& offsets) {
  const auto& ps = r.point_set;
  ORVANE_CHECK(ps.observation_offsets.size() == r.point_count() + 1, "observation offsets cover the points");
  observations.clear();
  // The leading 0 lets point i span offsets[i] to offsets[i + 1] without a special case for the
  // first.
  offsets.assign(1, 0);
  offsets.reserve(points.size() + 1);
  for (const std::size_t p : points) {
    ORVANE_CHECK(p < r.point_count(), "point index is below the point count");
    const std::size_t begin = ps.observation_offsets[p], end = ps.observation_offsets[p + 1];
    ORVANE_CHECK(begin <= end && end <= ps.observations.size(), "observation offsets lie within the track");
    ORVANE_CHECK(end <= pixels.rows(), "pixels hold a row for every observation");
    for (std::size_t row = begin; row < end; ++row)
      observations.emplace_back(ps.observations[row].image_index,
                                Vec2{pixels.values[2 * row], pixels.values[2 * row + 1]});
    offsets.push_back(observations.size());
  }
}

std::expected<PointOrBearingScores, PointOrBearingError> point_or_bearing_scores(
    const reconstruction::ZuvoReconstruction& r, std::optional<std::span<const std::size_t>> point_indexes,
    std::optional<double> sigma_px, std::optional<PointFitOptions> fit) {
  const std::size_t P = r.point_count();
  PointOrBearingScores out;
  if (point_indexes) {
    // The whole list is checked before anything else, because the indexes are used below to look
    // up tracks and stored positions.
    for (const std::size_t p : *point_indexes)
      if (p >= P) return std::unexpected(PointOrBearingError::point_index_out_of_range(p, P));
    out.point_indexes.assign(point_indexes->begin(), point_indexes->end());
  } else {
    out.point_indexes.resize(P);
    std::iota(out.point_indexes.begin(), out.point_indexes.end(), std::size_t{0});
  }
  if (auto ok = check_sigma(sigma_px); !ok) return std::unexpected(ok.error());
  if (auto refusal = r.image_table.unusable_camera())
    return std::unexpected(
        PointOrBearingError::from(reconstruction::ReconstructionError::unusable_camera(std::move(*refusal))));

  // Measuring the noise needs every image that sees a finite point; the scores need the chosen points'.
  std::vector<bool> mask = sigma_px ? std::vector<bool>(r.image_count(), false) : rn::finite_observing_images(r);
  const auto& ps = r.point_set;
  // Adds the chosen points' images to those needed for the noise, so one pixel load serves both. A
  // chosen point at infinity may be seen by images that no finite point uses.
  for (const std::size_t p : out.point_indexes)
    for (const auto& o : r.observations_for_point(static_cast<std::uint32_t>(p))) {
      ORVANE_CHECK(o.image_index < mask.size(), "observation image index is below the image count");
      mask[o.image_index] = true;
    }
  auto pixels = reconstruction::observation_pixels(r, mask);
  if (!pixels) return std::unexpected(PointOrBearingError::from(std::move(pixels.error())));
  if (sigma_px) {
    out.sigma_px = *sigma_px;
  } else {
    const auto noise = rn::reprojection_noise_from_pixels(r, rn::PixelRows::of(pixels->array()));
    // This can happen even when the list of points is empty, because the noise is measured over
    // the reconstruction and not over the chosen points.
    if (!noise.sigma_px) return std::unexpected(PointOrBearingError::no_noise_level());
    out.sigma_px = *noise.sigma_px;
  }

  std::vector<ObservationPixel> observations;
  std::vector<std::size_t> offsets;
  point_observations(r, out.point_indexes, pixels->array(), observations, offsets);
  // Each point keeps its slot even if its rays are all dropped, so the scores line up with
  // out.point_indexes.
  const RayBatch rays = track_rays(r.image_table, observations, offsets, out.sigma_px);
  out.scores = tpob::bearing_score_batch(rays.dirs, rays.centers, rays.offsets, rays.weights);
  if (fit) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Vec3> starts;
    starts.reserve(out.point_indexes.size());
    for (const std::size_t p : out.point_indexes) {
      const auto& x = ps.points[p].position_xyzw;
      // A point with w = 0 has no finite position to start from; NaN fills its slot so that the
      // starts stay parallel to the points.
      starts.push_back(x[3] != 0.0 ? Vec3{x[0], x[1], x[2]} : Vec3{nan, nan, nan});
    }
    out.fit = tpob::fit_point_and_bearing_batch(rays.dirs, rays.centers, rays.offsets, rays.weights,
                                                std::span<const Vec3>(starts), std::nullopt, *fit);
  }
  return out;
}

}  // namespace orvane_core::analysis::point_or_bearing
