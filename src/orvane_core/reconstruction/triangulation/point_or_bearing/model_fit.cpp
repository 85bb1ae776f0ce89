/*
 * Fits a pure bearing and a finite point to each track and reports how much the point lowers the
 * cost. States are a unit direction and an inverse depth about the track's anchor, so a bearing is
 * simply inverse depth zero. Seeds from several sources are refined into a candidate list, from
 * which the track selects one within the bearing's cost; a costlier sweep along the rays runs only
 * when that choice is not in front. The batch form applies the same fit to slices in parallel.
 */
#include "orvane_core/reconstruction/triangulation/point_or_bearing/model_fit.hpp"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core/reconstruction/triangulation/point_or_bearing/bearing_score.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/track_math.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction::triangulation::point_or_bearing {

using track_math::add;
using track_math::dot;
using track_math::gram;
using track_math::plain_point_cost;
using track_math::point_in_front;
using track_math::scale;
using track_math::sub;

namespace {

// The state that places the model at `p`, when p lies at a positive finite distance from the anchor.
std::optional<State> seed_at(const Track& track, const Vec3& p) {
  const Vec3 rel = sub(p, track.anchor);
  const double dist = std::sqrt(dot(rel, rel));
  // A point on the anchor has no direction, and a NaN distance fails the first comparison, so both
  // give no seed. A point 4 units away along -Z gives direction (0, 0, -1) and inverse depth 0.25.
  // The cost stays 0 here because refine fills it in.
  if (!(dist > 0.0) || !std::isfinite(dist)) return std::nullopt;
  return State{scale(1.0 / dist, rel), 1.0 / dist, 0.0};
}

// The in-front point of lowest plain cost among the linear depth and 37 log-spaced depths along each ray.
std::optional<Vec3> depth_sweep(const Track& track) {
  // The largest distance between two centres sets the unit of the sampled depths, so the sweep
  // follows the scale of the scene. Coincident centres fall back to a unit of 1.
  double spread = 0.0;
  for (std::size_t i = 0; i < track.rays.size(); ++i)
    for (std::size_t j = i + 1; j < track.rays.size(); ++j) {
      const Vec3 d = sub(track.rays[i].center, track.rays[j].center);
      spread = std::max(spread, std::sqrt(dot(d, d)));
    }
  const double s = spread > 0.0 && std::isnormal(spread) ? spread : 1.0;

  std::vector<Mat3> grams;
  grams.reserve(track.rays.size());
  for (const Ray& r : track.rays) grams.push_back(gram(r.projected_weight));

  std::optional<Vec3> best;
  double best_cost = 0.0;
  auto consider = [&](const Vec3& p) {
    if (!point_in_front(track, p)) return;
    const double c = plain_point_cost(track, p);
    if (!std::isfinite(c)) return;
    // The strict comparison keeps the earliest of equally cheap points.
    if (!best || c < best_cost) {
      best = p;
      best_cost = c;
    }
  };
  // Along each ray the weighted squared distance to the other rays is quadratic in the depth t, so
  // its minimum is the ratio num / den. The denominator is zero when no projected weight sees a
  // move along the ray, and then only the samples remain.
  for (const Ray& ref : track.rays) {
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < track.rays.size(); ++i) {
      const Vec3 hd = track_math::mul(grams[i], ref.direction);
      num += dot(sub(track.rays[i].center, ref.center), hd);
      den += dot(ref.direction, hd);
    }
    if (den > 0.0) {
      const double t = num / den;
      if (t > 0.0) consider(add(ref.center, scale(t, ref.direction)));
    }
    // Four samples per decade run from 1e-6 to 1e3 times the spread: for a spread of 4, from
    // 0.000004 to 4000.
    for (int k = -24; k <= 12; ++k) consider(add(ref.center, scale(s * std::pow(10.0, k / 4.0), ref.direction)));
  }
  return best;
}

}  // namespace

std::optional<PointBearingFit> fit_point_and_bearing(std::span<const Vec3> dirs, std::span<const Vec3> centers,
                                                     std::span<const Mat2x3> weights, std::optional<Vec3> start,
                                                     std::optional<Vec3> anchor, const PointFitOptions& options) {
  ORVANE_CHECK(dirs.size() == centers.size(), "dirs and centers must have equal length");
  ORVANE_CHECK(weights.size() == dirs.size(), "weights must have one entry per ray");
  const auto track = Track::create(dirs, centers, weights, anchor);
  if (!track) return std::nullopt;
  const Loss loss{options.soft_l1_scale};
  const unsigned iters = options.max_iterations;

  const auto [u_b, plain_cost] = track->closed_form_bearing();
  State bearing{u_b, 0.0, plain_cost};
  // The closed form minimises plain squares only, so under soft-L1 it serves as the start of a
  // bearing-only refinement. Both models must be costed with the same loss for their difference to
  // mean anything.
  if (loss.soft_l1_scale) bearing = track->refine(State{u_b, 0.0, 0.0}, true, loss, iters);
  if (!std::isfinite(bearing.cost)) return std::nullopt;
  const double bearing_cost = bearing.cost;

  // The bearing has to come first, since select falls back to the first candidate when no other
  // qualifies.
  std::vector<State> candidates{bearing};
  std::optional<State> start_fit;
  if (start) {
    if (const auto seed = seed_at(*track, *start)) {
      start_fit = track->refine(*seed, false, loss, iters);
      candidates.push_back(*start_fit);
    }
  }
  // A start that refines to an in-front point no dearer than the bearing spares the refinement
  // from the bearing.
  const bool start_good = start_fit && start_fit->cost <= bearing_cost && track->in_front(*start_fit);

  std::optional<State> mid_seed;
  if (const auto x = track->midpoint_in_front()) mid_seed = seed_at(*track, *x);

  if (start_good) {
    // The midpoint is worth refining here only if it is already cheaper, unrefined, than the
    // refined start.
    if (mid_seed && track->cost(*mid_seed, loss) < start_fit->cost)
      candidates.push_back(track->refine(*mid_seed, false, loss, iters));
  } else {
    candidates.push_back(track->refine(State{bearing.direction, 0.0, 0.0}, false, loss, iters));
    if (mid_seed) candidates.push_back(track->refine(*mid_seed, false, loss, iters));
  }

  auto [chosen, in_front] = track->select(candidates, bearing_cost);
  if (!in_front) {
    if (const auto y = depth_sweep(*track)) {
      if (const auto seed = seed_at(*track, *y)) {
        candidates.push_back(track->refine(*seed, false, loss, iters));
        // Selecting again over the whole list lets the swept point compete under the same bound as
        // the others.
        std::tie(chosen, in_front) = track->select(candidates, bearing_cost);
      }
    }
  }

  PointBearingFit fit;
  fit.bearing = bearing.direction;
  fit.bearing_cost = bearing_cost;
  fit.anchor = track->anchor;
  fit.direction = chosen.direction;
  fit.inverse_depth = chosen.inverse_depth;
  // Inverse depth zero is a point at infinity, so no point is given. An inverse depth of 0.25 puts
  // it 4 units from the anchor.
  if (chosen.inverse_depth > 0.0) fit.point = add(track->anchor, scale(1.0 / chosen.inverse_depth, chosen.direction));
  fit.point_cost = chosen.cost;
  fit.depth_likelihood_ratio = std::max(bearing_cost - chosen.cost, 0.0);
  fit.num_views = track->rays.size();
  fit.in_front_of_all_cameras = in_front;
  return fit;
}

std::vector<std::optional<PointBearingFit>> fit_point_and_bearing_batch(
    std::span<const Vec3> dirs, std::span<const Vec3> centers, std::span<const std::size_t> offsets,
    std::span<const Mat2x3> weights, std::optional<std::span<const Vec3>> starts,
    std::optional<std::span<const Vec3>> anchors, const PointFitOptions& options) {
  ORVANE_CHECK(dirs.size() == centers.size(), "dirs and centers must have equal length");
  ORVANE_CHECK(weights.size() == dirs.size(), "weights must have one entry per ray");
  const std::size_t m = checked_track_count(offsets, dirs.size());
  ORVANE_CHECK(!starts || starts->size() == m, "starts must have one entry per track");
  ORVANE_CHECK(!anchors || anchors->size() == m, "anchors must have one entry per track");
  std::vector<std::optional<PointBearingFit>> out(m);
  // A span of rows cannot leave one out, so a non-finite row stands for an absent start or anchor.
  auto row = [](std::optional<std::span<const Vec3>> rows, std::size_t t) -> std::optional<Vec3> {
    if (!rows || !track_math::finite((*rows)[t])) return std::nullopt;
    return (*rows)[t];
  };
  // All length checks come before the loop, so each slice and row index is in range inside it.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 16), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t t = r.begin(); t != r.end(); ++t) {
      const std::size_t b = offsets[t], n = offsets[t + 1] - b;
      out[t] = fit_point_and_bearing(dirs.subspan(b, n), centers.subspan(b, n), weights.subspan(b, n),
                                     row(starts, t), row(anchors, t), options);
    }
  });
  return out;
}

}  // namespace orvane_core::reconstruction::triangulation::point_or_bearing
