/*
 * Measures the pixel noise left in the kept observations, then uses it to decide for each free
 * point whether the views support a position or a direction. Residuals and verdicts are computed
 * in parallel into slots of their own, then gathered and applied serially in index order. The
 * state is const but its arrays are written through, and a point and its mask flag change
 * together, since the flag says how the three numbers are read. With no noise level, or on
 * cancellation, no point is changed and the switches are just counted.
 */
#include "orvane_core/geometry/bundle_adjust/free_point_decision.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "orvane_core/reconstruction/noise/reprojection_noise.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/bearing_score.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/model_fit.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/ray_weight.hpp"

namespace orvane_core::geometry::bundle_adjust {

namespace pob = reconstruction::triangulation::point_or_bearing;
namespace noise = reconstruction::noise;
using camera::Mat2x3;

namespace {

constexpr double kThreshold = 25.0;

bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// What one scored point asks for: a new value with its mask flag (true for a direction), or
// unscored. Neither set means that the point stays as it is.
struct Verdict {
  std::optional<std::pair<Vec3, bool>> row;
  bool unscored = false;
};

}  // namespace

FreePointDecision decide_free_points(const RoundState& st, const Constraints& cons,
                                     std::span<const std::uint32_t> kept, bool converged,
                                     std::span<const Vec3> handed_points,
                                     std::span<const std::uint8_t> handed_mask, std::size_t schedule_len,
                                     const orvane_progress::Progress& progress) {
  FreePointDecision out;
  out.converged = converged;
  // Residuals of the kept observations of finite points, in kept-list order.
  std::vector<std::optional<noise::ObservationResidual>> res(kept.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kept.size(), 256),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t e = r.begin(); e != r.end(); ++e) {
                        const std::uint32_t k = kept[e], p = st.obs_pt[k], i = st.obs_img[k];
                        if (st.point_at_infinity[p] || !finite3(st.points[p])) continue;
                        const std::uint32_t c = st.image_camera[i];
                        const Vec3 xc = orvane_core_base::geometry::vec_ops::operator+(
                            st.quats[i].rotate_vector(st.points[p]), st.translations[i]);
                        const auto px = project_ray(st.cameras[c], xc);
                        if (!px) continue;
                        const double dx = (*px)[0] - st.uv[k][0], dy = (*px)[1] - st.uv[k][1];
                        if (std::isfinite(dx) && std::isfinite(dy))
                          res[e] = noise::ObservationResidual{dx, dy, c};
                      }
                    });
  // Packed serially, so the noise estimate gets the residuals in kept-list order whatever order
  // the tasks ran in.
  std::vector<noise::ObservationResidual> kept_res;
  for (const auto& r : res)
    if (r) kept_res.push_back(*r);
  const noise::ReprojectionNoise level =
      noise::gated_reprojection_noise(kept_res, st.cameras.size(), noise::REPROJECTION_NOISE_OUTLIER_GATE);
  double floor = 0x1p-23;
  if (!st.cameras.empty()) {
    floor = 0.0;
    // The 1 in the list keeps the floor above zero even for a camera of size 0; a 4096-pixel side
    // gives 2⁻¹¹, about 0.0005 px.
    for (const CameraIntrinsics& c : st.cameras)
      floor = std::max(floor, 0x1p-23 * static_cast<double>(std::max<std::uint32_t>({c.width, c.height, 1})));
  }
  out.sigma_px = level.sigma_px;
  // Written as a negated >= so that a NaN level is replaced by the floor too.
  if (out.sigma_px && !(*out.sigma_px >= floor)) out.sigma_px = floor;
  out.observation_count = level.observation_count;
  out.outlier_count = level.outlier_count;

  const std::size_t n_pt = st.points.size();
  if (out.sigma_px && !progress.is_cancelled()) {
    const double sigma = *out.sigma_px;
    // The kept observations of every point, in kept-list order.
    std::vector<std::size_t> start(n_pt + 1, 0);
    // A counting sort by point: counts go one place up and the running sum turns them into
    // offsets. Kept observations of points 2, 0, 2 among three points give start = 0, 1, 1, 3, and
    // by_point then lists the second, the first and the third.
    for (std::uint32_t k : kept) ++start[st.obs_pt[k] + 1];
    for (std::size_t p = 0; p < n_pt; ++p) start[p + 1] += start[p];
    std::vector<std::uint32_t> by_point(kept.size());
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::uint32_t k : kept) by_point[fill[st.obs_pt[k]]++] = k;
    std::vector<Verdict> verdicts(n_pt);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n_pt, 16), [&](const tbb::blocked_range<std::size_t>& r) {
          std::vector<Vec3> dirs, centres;
          std::vector<Mat2x3> weights;
          for (std::size_t p = r.begin(); p != r.end(); ++p) {
            if (cons.kinds[p] != kPointFree || !finite3(st.points[p])) continue;
            dirs.clear();
            centres.clear();
            weights.clear();
            for (std::size_t e = start[p]; e < start[p + 1]; ++e) {
              const std::uint32_t k = by_point[e], i = st.obs_img[k];
              const auto ray =
                  pob::observed_ray(st.cameras[st.image_camera[i]], st.quats[i], st.uv[k], sigma);
              if (!ray) continue;
              dirs.push_back(ray->direction);
              weights.push_back(ray->weight);
              centres.push_back(st.quats[i].camera_center(st.translations[i]));
            }
            const auto score = pob::bearing_score(dirs, centres, weights);
            if (!score) {
              verdicts[p].unscored = true;
              continue;
            }
            // A position needs both a bearing that fits badly and evidence for depth: a bearing
            // cost of 40 with a depth score of 10 and a midpoint bound of 26 passes, while a
            // bearing cost of 24 fails whatever the other two say.
            const bool wants_depth =
                score->bearing_cost >= kThreshold &&
                (score->depth_score >= kThreshold || score->midpoint_bound >= kThreshold);
            if (!wants_depth) {
              // A bearing that is not in front of all cameras is not stored; the point then keeps
              // its present form.
              if (score->bearing_in_front_of_all_cameras) verdicts[p].row = {score->bearing, true};
              continue;
            }
            // A point that is already finite keeps its adjusted position; the fit below serves
            // directions that need a depth.
            if (!st.point_at_infinity[p]) continue;
            pob::PointFitOptions options;
            options.soft_l1_scale = 3.0;
            options.max_iterations = 20;
            const auto fit =
                pob::fit_point_and_bearing(dirs, centres, weights, std::nullopt, std::nullopt, options);
            // Unless the fit yields a point at positive inverse depth in front of all cameras, the
            // direction stays.
            if (fit && fit->inverse_depth > 0.0 && fit->point && fit->in_front_of_all_cameras)
              verdicts[p].row = {*fit->point, false};
          }
        });
    for (std::size_t p = 0; p < n_pt; ++p) {
      const Verdict& v = verdicts[p];
      if (v.row) {
        st.points[p] = v.row->first;
        st.point_at_infinity[p] = v.row->second;
      } else if (v.unscored) {
        ++out.unscored;
        // Without a score the point returns to its handed-in value if its form has changed since;
        // with the form unchanged the adjusted value stays.
        if (handed_mask[p] != st.point_at_infinity[p] && finite3(handed_points[p])) {
          st.points[p] = handed_points[p];
          st.point_at_infinity[p] = handed_mask[p];
        }
      }
    }
    out.decided = true;
    for (std::size_t p = 0; p < n_pt; ++p) {
      // Counted against the handed-in mask, not the one before this decision, so switches made
      // earlier in the adjustment are included.
      if (cons.kinds[p] != kPointFree || verdicts[p].unscored) continue;
      if (handed_mask[p] && !st.point_at_infinity[p]) ++out.to_finite;
      if (!handed_mask[p] && st.point_at_infinity[p]) ++out.to_direction;
    }
  } else {
    for (std::size_t p = 0; p < n_pt; ++p) {
      if (cons.kinds[p] != kPointFree) continue;
      if (handed_mask[p] && !st.point_at_infinity[p]) ++out.to_finite;
      if (!handed_mask[p] && st.point_at_infinity[p]) ++out.to_direction;
    }
  }
  if (schedule_len != 0 && progress.sink) {
    if (out.decided) {
      const std::string unscored =
          out.unscored != 0 ? fmt::format(", {} not scored: too few kept observations", out.unscored)
                            : std::string();
      progress.message(false, "free points decided at noise {:.3f} px: {} to finite, {} to directions{}{}",
                       *out.sigma_px, out.to_finite, out.to_direction, unscored,
                       converged ? "" : "; the final round stopped on its iteration budget");
    } else if (!progress.is_cancelled()) {
      // A cancelled run stays silent here; otherwise being undecided means that there was no noise
      // level.
      progress.message(false,
                       "free points not decided: the final round kept no observation of a finite point");
    }
  }
  return out;
}

}  // namespace orvane_core::geometry::bundle_adjust
