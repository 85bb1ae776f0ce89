/*
 * Triangulates points again from their observations at fixed poses and writes the outcome into the
 * caller's point and infinity spans. Without crossing, one triangulation in each point's present
 * representation is taken as it comes. With crossing, a position attempt and a direction attempt
 * are each costed per point and compete with the current value. The choosing loop is sequential
 * and starts after both attempts and all three costings have finished, because triangulation reads
 * the infinity flags that the loop overwrites.
 */
#include "orvane_core/geometry/bundle_adjust/retriangulate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <tbb/parallel_invoke.h>

#include "orvane_core/geometry/bundle_adjust/pool_range.hpp"
#include "orvane_core/reconstruction/triangulation/points/point_triangulation.hpp"

namespace orvane_core::geometry::bundle_adjust {

namespace tri = reconstruction::triangulation::points;
using namespace orvane_core_base::geometry::vec_ops;

namespace {

// Marks "no value" both in the distance rows and for an absent trim.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One triangulation's result by point. Where direction is set, values holds a direction rather
// than a position.
struct Run {
  std::vector<Vec3> values;
  std::vector<std::uint8_t> direction;
  std::vector<std::uint8_t> present;
};

// The mode decides only how free points are solved: 0 as positions, 1 as directions, 2 as their
// current flag says. Other kinds follow their current flag in every mode.
Run triangulate(const RoundState& st, const Constraints& cons, int mode, bool cheirality,
                const std::vector<tri::PointDistance>& distances) {
  const std::size_t n_pt = st.points.size(), n_img = st.quats.size();
  std::vector<double> uv(2 * st.uv.size()), q(4 * n_img), t(3 * n_img);
  for (std::size_t k = 0; k < st.uv.size(); ++k) {
    uv[2 * k] = st.uv[k][0];
    uv[2 * k + 1] = st.uv[k][1];
  }
  for (std::size_t i = 0; i < n_img; ++i) {
    const auto w = st.quats[i].to_wxyz_array();
    std::copy(w.begin(), w.end(), q.begin() + 4 * i);
    for (int a = 0; a < 3; ++a) t[3 * i + a] = st.translations[i][a];
  }
  // A plain bool array, since std::vector<bool> packs its bits and cannot back a std::span<const
  // bool>.
  auto marks = std::make_unique<bool[]>(n_pt);
  for (std::size_t p = 0; p < n_pt; ++p) {
    const bool free = cons.kinds[p] == kPointFree;
    marks[p] = (free && mode == 0) ? false : (free && mode == 1) ? true : st.point_at_infinity[p] != 0;
  }
  tri::ImageCameras cams{st.cameras, st.image_camera};
  // Views the local buffers uv, q and t, which must outlive the call below.
  tri::PixelObservations obs{uv, st.obs_img, st.obs_pt, q, t, n_pt};
  tri::PointRules rules;
  if (cons.any_ranged) rules.distance = std::span<const tri::PointDistance>(distances);
  rules.cheirality = cheirality;
  rules.few = tri::FewRule::absent;
  const tri::TriangulatedPoints out =
      tri::from_observations(cams, obs, std::span<const bool>(marks.get(), n_pt), rules);
  Run r;
  r.values.resize(n_pt);
  r.direction.resize(n_pt);
  r.present.resize(n_pt);
  for (std::size_t p = 0; p < n_pt; ++p) {
    const auto& x = out.xyzw[p];
    r.values[p] = {x[0], x[1], x[2]};
    r.direction[p] = x[3] == 0.0;
    // A non-finite fourth coordinate means the point got no result; its direction flag is then 0
    // for NaN, as NaN == 0.0 is false.
    r.present[p] = std::isfinite(x[3]);
  }
  return r;
}

struct Truncated {
  std::vector<double> cost;
  std::vector<std::size_t> support;
};

// Sums each point's squared residual norms, capped at the trim, and counts the norms strictly
// below it. With trim 4, norms 1, 3 and 10 cost 1 + 9 + 16 = 26 with support 2. With a NaN trim
// nothing is capped and support stays 0, as comparisons with NaN are false.
Truncated truncated_costs(const RoundState& st, std::span<const Vec3> values,
                          std::span<const std::uint8_t> mask, double trim) {
  const NormsDepths nd = residual_norms_depths(st.cameras, st.image_camera, st.quats, st.translations, values,
                                               mask, st.uv, st.obs_img, st.obs_pt);
  Truncated t{std::vector<double>(values.size(), 0.0), std::vector<std::size_t>(values.size(), 0)};
  for (std::size_t k = 0; k < nd.norms.size(); ++k) {
    const double n = nd.norms[k];
    const double m = std::isnan(trim) ? n : std::min(n, trim);
    t.cost[st.obs_pt[k]] += m * m;
    if (n < trim) ++t.support[st.obs_pt[k]];
  }
  return t;
}

}  // namespace

void retriangulate_round(const RoundState& st, const Constraints& cons, bool free_points_cross,
                         std::size_t min_track, std::optional<double> trim_px) {
  const std::size_t n_pt = st.points.size();
  std::vector<tri::PointDistance> distances;
  if (cons.any_ranged) {
    distances.assign(n_pt, {kNaN, kNaN, kNaN, kNaN});
    for (std::size_t p = 0; p < n_pt; ++p) {
      if (cons.kinds[p] != kPointRanged) continue;
      // The distance is paired with the mean of the reference cameras' centres: centres (0, 0, 0)
      // and (2, 0, 0) give (1, 0, 0). An empty list leaves the origin.
      Vec3 o{0, 0, 0};
      const auto& refs = cons.references[p];
      for (std::uint32_t img : refs) o = o + st.quats[img].camera_center(st.translations[img]);
      if (!refs.empty()) o = (1.0 / static_cast<double>(refs.size())) * o;
      distances[p] = {cons.distances[p], o[0], o[1], o[2]};
    }
  }
  if (!free_points_cross) {
    const Run r = triangulate(st, cons, 2, false, distances);
    // The infinity flags stay untouched here, since mode 2 kept each point's representation.
    for (std::size_t p = 0; p < n_pt; ++p)
      if (!(cons.any_held && cons.kinds[p] == kPointHeld)) st.points[p] = r.values[p];
    return;
  }
  const double trim = trim_px.value_or(kNaN);
  // The two triangulations, and then the three costings, are independent of each other: on the pool
  // they run side by side, so that one's serial stretches overlap the other's parallel ones.
  const bool side_by_side = pool_available();
  // f and g may overlap, so each must write only its own result. Both have finished when this
  // returns.
  auto both = [&](const auto& f, const auto& g) {
    if (side_by_side) {
      tbb::parallel_invoke(f, g);
    } else {
      f();
      g();
    }
  };
  Run r0, r1;
  both([&] { r0 = triangulate(st, cons, 0, true, distances); },
       [&] { r1 = triangulate(st, cons, 1, true, distances); });
  const std::vector<Vec3> current(st.points.begin(), st.points.end());
  const std::vector<std::uint8_t> current_mask(st.point_at_infinity.begin(), st.point_at_infinity.end());
  // Costs every r1 value as a direction. Ranged points may hold positions there, but the loop
  // below leaves them before reading t1.
  const std::vector<std::uint8_t> all_true(n_pt, 1);
  Truncated tc, t0, t1;
  both([&] { tc = truncated_costs(st, current, current_mask, trim); },
       [&] {
         both([&] { t0 = truncated_costs(st, r0.values, r0.direction, trim); },
              [&] { t1 = truncated_costs(st, r1.values, all_true, trim); });
       });
  for (std::size_t p = 0; p < n_pt; ++p) {
    if (cons.any_held && cons.kinds[p] == kPointHeld) continue;
    // Ranged points take r0 without a cost contest, and so does a point r0 could not place, even
    // if r1 could. Their flag is kept.
    if (cons.kinds[p] == kPointRanged || !r0.present[p]) {
      st.points[p] = r0.values[p];
      continue;
    }
    const Vec3& cur = current[p];
    const bool missing = !(std::isfinite(cur[0]) && std::isfinite(cur[1]) && std::isfinite(cur[2]));
    const bool was_direction = current_mask[p] != 0;
    double best = tc.cost[p];
    if (missing) {
      st.points[p] = r0.values[p];
      st.point_at_infinity[p] = r0.direction[p];
      best = t0.cost[p];
    } else if (tc.cost[p] > t0.cost[p]) {
      // Keeping the representation needs only a strictly lower cost; a tie leaves the current
      // value.
      if ((r0.direction[p] != 0) == was_direction || t0.support[p] >= min_track) {
        st.points[p] = r0.values[p];
        st.point_at_infinity[p] = r0.direction[p];
        best = t0.cost[p];
      }
    }
    // The direction must beat the winner so far. With min_track 3, a finite position costing 12
    // stays against a direction costing 10 with support 2. A point that began as a direction skips
    // the support test, even if the step above just made it a position.
    if (r1.present[p] && best > t1.cost[p] && (missing || was_direction || t1.support[p] >= min_track)) {
      st.points[p] = r1.values[p];
      st.point_at_infinity[p] = 1;
    }
  }
}

}  // namespace orvane_core::geometry::bundle_adjust
