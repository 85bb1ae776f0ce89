/*
 * Turns a track's pixel sightings into weighted world rays, then decides whether those rays
 * support a finite point or just a direction. TrackRays::of_sightings builds the rays;
 * classify_track_rays scores them, runs a point fit where the outcome depends on one, and
 * otherwise settles on the bearing or the prior. The numbers gathered on the way stay in the
 * returned TrackClassification, and its text methods print them without measuring anything again.
 * The enum order, the word table and the sentence switch have to change together.
 */
#include "orvane_core/bench/classify.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "orvane_core/analysis/point_or_bearing/ray_batch.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/bearing_score.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/model_fit.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/ray_weight.hpp"

namespace orvane_core::bench {

namespace pob = orvane_core::reconstruction::triangulation::point_or_bearing;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

TrackRays TrackRays::of_sightings(std::span<const Sighting> sightings, std::span<const ProjectedImage> views,
                                  double sigma_px) {
  TrackRays rays;
  rays.noise = sigma_px;
  for (const Sighting& s : sightings) {
    // The index test has to come before views is read. With 3 views, image 3 is already past the
    // end and is skipped.
    if (s.image >= views.size() || !std::isfinite(s.pixel[0]) || !std::isfinite(s.pixel[1])) continue;
    const ProjectedImage& view = views[s.image];
    const auto ray = pob::observed_ray(view.camera, view.cam_from_world.rotation, {s.pixel[0], s.pixel[1]}, sigma_px);
    if (!ray) continue;
    // The three vectors grow together, after the last chance to skip a sighting, so index i names
    // the same ray in each. Pushing one of them earlier would pair directions with the wrong
    // centres and weights.
    rays.directions.push_back(ray->direction);
    rays.centres.push_back(view.cam_from_world.inverse_translation_origin());
    rays.weights.push_back(ray->weight);
  }
  return rays;
}

std::string_view reason_word(ClassificationReason reason) {
  // Indexed by the enumerator's value, so the words must follow the declaration order of
  // ClassificationReason: BearingCostBelowThreshold has the value 2 and picks the third word. A
  // new reason needs its word at the same position.
  static constexpr std::array<std::string_view, 8> words{
      "score_cleared",       "midpoint_bound_cleared", "bearing_cost_below_threshold", "score_below_threshold",
      "held_point_kept",     "no_usable_point",        "bearing_behind_camera",        "left_unusable"};
  return words[static_cast<std::size_t>(reason)];
}

std::string TrackClassification::reason_sentence() const {
  switch (reason) {
    case ClassificationReason::ScoreCleared:
      return fmt::format("depth score {:.1f} over the {:.0f} threshold, likelihood ratio {:.1f}", depth_score, threshold,
                         depth_likelihood_ratio);
    case ClassificationReason::MidpointBoundCleared:
      return fmt::format("midpoint bound {:.1f} over the {:.0f} threshold (depth score {:.1f}), likelihood ratio {:.1f}",
                         midpoint_bound, threshold, depth_score, depth_likelihood_ratio);
    case ClassificationReason::BearingCostBelowThreshold:
      return fmt::format("the bearing's cost {:.1f} is under the {:.0f} threshold, so no depth can clear it",
                         bearing_cost, threshold);
    case ClassificationReason::ScoreBelowThreshold:
      return fmt::format("depth score {:.1f} and midpoint bound {:.1f} under the {:.0f} threshold", depth_score,
                         midpoint_bound, threshold);
    case ClassificationReason::HeldPointKept:
      return fmt::format(
          "depth score {:.1f} (bound {:.1f}) clears the {:.0f} threshold; the point fit gave no usable point, so the "
          "track keeps the usable place it held",
          depth_score, midpoint_bound, threshold);
    case ClassificationReason::NoUsablePoint:
      return fmt::format(
          "depth score {:.1f} (bound {:.1f}) clears the {:.0f} threshold, but the point fit gave no usable point",
          depth_score, midpoint_bound, threshold);
    case ClassificationReason::BearingBehindCamera:
      return fmt::format(
          "depth score {:.1f} under the {:.0f} threshold, but the bearing is behind an observing camera; placed by a "
          "point fit with likelihood ratio {:.1f}",
          depth_score, threshold, depth_likelihood_ratio);
    case ClassificationReason::LeftUnusable:
      return fmt::format(
          "neither a usable point nor the bearing describes every sighting (depth score {:.1f}, threshold {:.0f})",
          depth_score, threshold);
  }
  // Reached when reason holds a value that matches no enumerator.
  return {};
}

std::string TrackClassification::to_string() const {
  std::string out = fmt::format("{} ({:.4f}, {:.4f}, {:.4f})", at_infinity ? "at infinity along" : "finite at",
                                position[0], position[1], position[2]);
  out += ": ";
  out += reason_sentence();
  // The clause is dropped for a bearing, and for a finite position whose distance came out NaN or
  // infinite.
  if (!at_infinity && std::isfinite(distance)) out += fmt::format(", {:.3f} from the observing cameras", distance);
  out += fmt::format(", at {:.3f} px noise over {} rays up to {:.3f} deg apart", sigma_px, num_views,
                     max_pair_angle_deg);
  return out;
}

std::optional<TrackClassification> classify_track_rays(const TrackRays& rays, const std::optional<TrackPrior>& prior,
                                                       double min_depth, double threshold) {
  const double T = threshold;
  const auto score = pob::bearing_score(rays.directions, rays.centres, rays.weights);
  if (!score) return std::nullopt;
  const auto finite3 = [](const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); };
  // Just a finite point can start the fit or be kept as a held point. A prior at infinity is left
  // to left_unusable, which can still return it.
  const bool prior_starts = prior && !prior->at_infinity && finite3(prior->position);
  // A point needs a bearing cost at the threshold or above, plus either the depth score or the
  // midpoint bound there. With T = 25, a cost of 40, a score of 20 and a bound of 30 favour a
  // point. A NaN fails these comparisons and so counts against the point.
  const bool favours_point = score->bearing_cost >= T && (score->depth_score >= T || score->midpoint_bound >= T);

  TrackClassification c;
  c.sigma_px = rays.noise;
  c.threshold = T;
  c.bearing_cost = score->bearing_cost;
  c.depth_score = score->depth_score;
  c.midpoint_bound = score->midpoint_bound;
  c.depth_likelihood_ratio = std::numeric_limits<double>::quiet_NaN();
  c.min_depth = min_depth;
  c.num_views = score->num_views;

  // The branches that call this exclude each other, so the fit runs at most once per
  // classification. The bar is the lowest likelihood ratio accepted.
  const auto point_fit = [&](double bar) -> std::optional<Vec3> {
    const auto fit = pob::fit_point_and_bearing(rays.directions, rays.centres, rays.weights,
                                                prior_starts ? std::optional<Vec3>(prior->position) : std::nullopt,
                                                std::nullopt, pob::PointFitOptions{std::nullopt, 20});
    if (!fit) return std::nullopt;
    // Recorded before the tests below, so a rejected fit still reports its ratio while the
    // position comes from elsewhere.
    c.depth_likelihood_ratio = fit->depth_likelihood_ratio;
    // Written as a negated >= so that a NaN ratio is rejected too; a plain < would let it through.
    if (!fit->point || !fit->in_front_of_all_cameras || !(fit->depth_likelihood_ratio >= bar)) return std::nullopt;
    if (!analysis::point_or_bearing::is_usable_point(*fit->point, rays.directions, rays.centres, min_depth))
      return std::nullopt;
    return fit->point;
  };
  const auto choose = [&](const Vec3& at, bool at_infinity, ClassificationReason reason) {
    c.position = at;
    c.at_infinity = at_infinity;
    c.reason = reason;
  };
  // Last resort, when neither the fit nor the bearing suits the sightings. A finite prior is
  // returned as it was, with its own at_infinity flag, so the track does not move; without one the
  // bearing is returned even though it is not in front of all the cameras.
  const auto left_unusable = [&] {
    if (prior && finite3(prior->position)) {
      choose(prior->position, prior->at_infinity, ClassificationReason::LeftUnusable);
    } else {
      choose(score->bearing, true, ClassificationReason::LeftUnusable);
    }
  };

  // Depth evidence alone does not make a point: the fit must also deliver one. If it fails, the
  // order is the held point, then the bearing, then left_unusable.
  if (favours_point) {
    if (const auto p = point_fit(T)) {
      choose(*p, false,
             score->depth_score >= T ? ClassificationReason::ScoreCleared : ClassificationReason::MidpointBoundCleared);
    } else if (prior_starts &&
               analysis::point_or_bearing::is_usable_point(prior->position, rays.directions, rays.centres, min_depth)) {
      // The held point passed the same usability test, with the same min_depth, as a fitted one
      // has to pass.
      choose(prior->position, false, ClassificationReason::HeldPointKept);
    } else if (score->bearing_in_front_of_all_cameras) {
      choose(score->bearing, true, ClassificationReason::NoUsablePoint);
    } else {
      left_unusable();
    }
  } else if (score->bearing_in_front_of_all_cameras) {
    // Tells apart the two ways of missing the threshold. With T = 25, a cost of 10 gives the
    // bearing cost reason; a cost of 40 with a score of 20 and a bound of 22 gives the score
    // reason.
    choose(score->bearing, true,
           score->bearing_cost < T ? ClassificationReason::BearingCostBelowThreshold
                                   : ClassificationReason::ScoreBelowThreshold);
  } else if (const auto p = point_fit(0.0)) {
    // The evidence did not favour a point, but the bearing is ruled out, so the bar drops from T
    // to 0 and a weakly supported point is accepted. The front and usability tests still apply.
    choose(*p, false, ClassificationReason::BearingBehindCamera);
  } else {
    left_unusable();
  }

  c.distance = std::numeric_limits<double>::quiet_NaN();
  if (!c.at_infinity && !rays.centres.empty()) {
    // Measured from the mean of the camera centres: centres (0, 0, 0) and (2, 0, 0) average to (1,
    // 0, 0), so a point at (1, 0, 5) is 5 away. The emptiness test above keeps the division from
    // being by zero.
    Vec3 mean{0.0, 0.0, 0.0};
    for (const Vec3& ctr : rays.centres)
      for (int k = 0; k < 3; ++k) mean[k] += ctr[k];
    for (int k = 0; k < 3; ++k) mean[k] /= static_cast<double>(rays.centres.size());
    c.distance = std::hypot(c.position[0] - mean[0], c.position[1] - mean[1], c.position[2] - mean[2]);
  }
  double widest = 0.0;
  for (std::size_t i = 0; i < rays.directions.size(); ++i)
    for (std::size_t j = i + 1; j < rays.directions.size(); ++j) {
      // Rounding can push the dot product of two near-parallel unit vectors just past 1, where
      // acos gives NaN, hence the clamp. A product of 0.5 gives 60 degrees.
      const double a = std::acos(std::clamp(dot(rays.directions[i], rays.directions[j]), -1.0, 1.0)) * 180.0 /
                       std::numbers::pi;
      // clamp passes a NaN through, so such a pair is left out here. With fewer than two rays the
      // widest angle stays 0.
      if (!std::isnan(a)) widest = std::max(widest, a);
    }
  c.max_pair_angle_deg = widest;
  return c;
}

}  // namespace orvane_core::bench
