/*
 * Scores how strongly one track, or a whole batch of tracks, asks for a finite depth instead of a
 * pure bearing. The usable rays become a Track, whose closed-form bearing is then compared with
 * two cheap depth estimates: a predicted Gauss-Newton gain and the cost of the in-front midpoint.
 * The batch form validates its offsets first and then runs the single-track function on slices in
 * parallel.
 */
#include "orvane_core/reconstruction/triangulation/point_or_bearing/bearing_score.hpp"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core/reconstruction/triangulation/point_or_bearing/track_math.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction::triangulation::point_or_bearing {

using track_math::dot;
using track_math::plain_point_cost;

namespace {

// Linearises at inverse depth zero and eliminates the two tangent unknowns, so that the gain of a
// full three-parameter step splits into a depth part and a tangent part.
double depth_score(const Track& track, const Vec3& u) {
  const auto [e1, e2] = tangent_basis(u);
  const auto ne = track.normal_equations(State{u, 0.0, 0.0}, e1, e2, Loss::plain());
  if (!ne) return 0.0;
  const Mat3& h = ne->h;
  const Vec3& g = ne->g;
  const double det = h[0][0] * h[1][1] - h[0][1] * h[1][0];
  if (det == 0.0) return 0.0;
  // H_tt⁻¹ by the adjugate.
  const double i00 = h[1][1] / det, i01 = -h[0][1] / det, i10 = -h[1][0] / det, i11 = h[0][0] / det;
  const double hx = h[0][2], hy = h[1][2];
  const double ih0 = i00 * hx + i01 * hy, ih1 = i10 * hx + i11 * hy;  // H_tt⁻¹·h
  const double ig0 = i00 * g[0] + i01 * g[1], ig1 = i10 * g[0] + i11 * g[1];  // H_tt⁻¹·g_t
  const double hrr = h[2][2];
  const double schur = hrr - (hx * ih0 + hy * ih1);
  // The Schur complement is the curvature left for the depth once the bearing may turn too. The
  // relative limit rejects a depth that a turn of the bearing can almost wholly imitate.
  if (!std::isfinite(schur) || !std::isfinite(hrr) || !(hrr > 0.0) || !(schur > 1e-12 * hrr)) return 0.0;
  const double q = g[2] - (hx * ig0 + hy * ig1);
  // A negative reduced gradient means that the cost falls as the inverse depth grows from zero.
  // With q = -6 and schur = 4 the depth part is 36 / 4 = 9; with q = 6 the score is 0, and NaN
  // also ends here.
  if (!(q < 0.0)) return 0.0;
  return std::max(q * q / schur + (g[0] * ig0 + g[1] * ig1), 0.0);
}

}  // namespace

std::size_t checked_track_count(std::span<const std::size_t> offsets, std::size_t n) {
  if (offsets.size() < 2) return 0;
  for (std::size_t t = 0; t + 1 < offsets.size(); ++t)
    ORVANE_CHECK(offsets[t] <= offsets[t + 1], "index out of range: track offsets must not decrease");
  // As no pair decreases, bounding the last offset bounds them all, which the subspan calls of the
  // batch functions rely on.
  ORVANE_CHECK(offsets.back() <= n, "index out of range: an offset lies beyond the rays");
  return offsets.size() - 1;
}

std::optional<BearingScore> bearing_score(std::span<const Vec3> dirs, std::span<const Vec3> centers,
                                          std::span<const Mat2x3> weights) {
  ORVANE_CHECK(dirs.size() == centers.size(), "dirs and centers must have equal length");
  ORVANE_CHECK(weights.size() == dirs.size(), "weights must have one entry per ray");
  const auto track = Track::create(dirs, centers, weights, std::nullopt);
  if (!track) return std::nullopt;
  const auto [u, cost] = track->closed_form_bearing();
  if (!std::isfinite(cost)) return std::nullopt;

  BearingScore s;
  s.bearing = u;
  s.bearing_cost = cost;
  s.depth_score = depth_score(*track, u);
  // The midpoint is not refined, so this is a lower bound on what the best in-front point gains
  // under plain squares.
  if (const auto x = track->midpoint_in_front()) s.midpoint_bound = std::max(cost - plain_point_cost(*track, *x), 0.0);
  s.num_views = track->rays.size();
  s.bearing_in_front_of_all_cameras = true;
  for (const Ray& r : track->rays)
    if (!(dot(u, r.direction) > 0.0)) s.bearing_in_front_of_all_cameras = false;
  return s;
}

std::vector<std::optional<BearingScore>> bearing_score_batch(std::span<const Vec3> dirs,
                                                             std::span<const Vec3> centers,
                                                             std::span<const std::size_t> offsets,
                                                             std::span<const Mat2x3> weights) {
  ORVANE_CHECK(dirs.size() == centers.size(), "dirs and centers must have equal length");
  ORVANE_CHECK(weights.size() == dirs.size(), "weights must have one entry per ray");
  const std::size_t m = checked_track_count(offsets, dirs.size());
  std::vector<std::optional<BearingScore>> out(m);
  // Each index writes only its own slot of the presized vector, so no lock is needed and track
  // order holds. Equal neighbouring offsets give an empty track and hence no score.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 64), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t t = r.begin(); t != r.end(); ++t) {
      const std::size_t b = offsets[t], n = offsets[t + 1] - b;
      out[t] = bearing_score(dirs.subspan(b, n), centers.subspan(b, n), weights.subspan(b, n));
    }
  });
  return out;
}

}  // namespace orvane_core::reconstruction::triangulation::point_or_bearing
