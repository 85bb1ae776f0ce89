/*
 * Makes surface guesses for a pixel and decides which other images can see each one. For each
 * depth mode, the neighbours closest to the pixel give a weighted normal and a weighted point,
 * which define a plane, and the pixel's ray is cut with that plane. The resulting point and normal
 * then feed the visibility test, which projects the point into the other views and drops those
 * that miss it, see it too obliquely or have nearer points in front. Comparisons on computed
 * values are phrased so that NaN leads to rejection.
 */
#include "orvane_core/bench/track_at_pixel/members/sweep_hypotheses.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "orvane_core/bench/track_at_pixel/members/helpers.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::bench::track_at_pixel::members {

namespace {

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

// Below this |n̂·d| the ray grazes the plane.
constexpr double kGrazing = 0.15;
constexpr double kOcclusionRadiusPx = 12.0;
// A point at depth 10 counts as hidden once the median depth around its projection drops below
// 9.3; the 7% slack absorbs small depth differences on one surface.
constexpr double kOcclusionRatio = 0.93;

}  // namespace

std::vector<Hypothesis> surface_hypotheses(const neighbourhood::ObservationIndex& index,
                                           const neighbourhood::ViewCamera& view, const neighbourhood::Vec2& pixel,
                                           std::span<const std::vector<neighbourhood::NearbyObservation>> modes,
                                           const SweepOptions& options) {
  std::vector<Hypothesis> out;
  const Vec3 c = view.centre;
  const Vec3 d = view.ray(pixel);
  for (const auto& mode : modes) {
    // A small mode is normally too weak to define a plane, but it is accepted when there is no
    // other mode to use.
    if (mode.empty() || (mode.size() < options.min_mode_size && modes.size() != 1)) continue;
    std::vector<NearbyObservation> nearest(mode.begin(), mode.end());
    // The order within a mode is not assumed to be by pixel distance, so a sorted copy is made
    // before the closest prior_k are taken.
    std::stable_sort(nearest.begin(), nearest.end(), [](const NearbyObservation& a, const NearbyObservation& b) {
      return a.distance_px < b.distance_px;
    });
    nearest.resize(std::min(options.prior_k, nearest.size()));
    // Reached when prior_k is 0; the divisions and front() below need at least one neighbour.
    if (nearest.empty()) continue;

    Vec3 n{}, weighted{}, mean{};
    double total = 0.0;
    for (const NearbyObservation& o : nearest) {
      const double w = 1.0 / (1.0 + o.distance_px);
      const Vec3 x = index.position(o.point).value_or(Vec3{0.0, 0.0, 0.0});
      for (int k = 0; k < 3; ++k) {
        n[k] += w * o.normal[k];
        weighted[k] += w * x[k];
        mean[k] += x[k];
      }
      total += w;
    }
    const double length = norm(n);
    if (length < 1e-9) continue;
    Vec3 unit{n[0] / length, n[1] / length, n[2] / length};
    for (double& m : mean) m /= static_cast<double>(nearest.size());
    // The sign of the normal is settled by the camera's side of the plain mean, so the visibility
    // test can require a positive cosine for front-facing views.
    if (dot(unit, sub(c, mean)) < 0.0) unit = {-unit[0], -unit[1], -unit[2]};
    const Vec3 p{weighted[0] / total, weighted[1] / total, weighted[2] / total};
    const double facing = dot(unit, d);
    // Ray and plane meet at t = n·(p − c) / (n·d). With c = (0, 0, 5), d = (0, 0, −1), p at the
    // origin and n = +Z this is −5 / −1 = 5. Near grazing the divisor would blow up small errors,
    // so the distance to the weighted point is used instead.
    const double t = std::abs(facing) > kGrazing ? dot(unit, sub(p, c)) / facing : norm(sub(p, c));
    // Written so that a NaN parameter gives no hypothesis.
    if (!(t > 0.0)) continue;

    Hypothesis h;
    h.point = {c[0] + t * d[0], c[1] + t * d[1], c[2] + t * d[2]};
    h.normal = unit;
    std::vector<double> halves = half_px_of(nearest);
    const double radius =
        halves.empty() ? options.default_radius_px : orvane_core_base::numeric::median_in_place(halves);
    h.radius_px = clamp_radius(radius, options.min_radius_px, options.max_radius_px);
    // Converts pixels to world units at the point's depth: 10 px at depth 5 with focal length 500
    // gives 0.1.
    h.half_size = h.radius_px * view.depth_of(h.point) / view.mean_focal_px;
    // Counts the whole mode, not just the prior_k neighbours that shaped the plane.
    h.support = mode.size();
    h.half_px = h.radius_px;
    h.nearest_px = nearest.front().distance_px;
    out.push_back(h);
  }
  return out;
}

std::vector<VisibleView> visible_views(const neighbourhood::ObservationIndex& index,
                                       std::span<const neighbourhood::ViewCamera> views, std::uint32_t image,
                                       const Hypothesis& hypothesis, double cos_max_angle) {
  std::vector<VisibleView> out;
  for (std::uint32_t i = 0; i < views.size(); ++i) {
    if (i == image) continue;
    const auto& v = views[i];
    const auto p = v.project(hypothesis.point);
    // The negated range test also rejects NaN coordinates.
    if (!p || !((*p)[0] >= 2.0 && (*p)[0] < v.width - 2.0 && (*p)[1] >= 2.0 && (*p)[1] < v.height - 2.0)) continue;
    const Vec3 towards = sub(v.centre, hypothesis.point);
    const double distance = norm(towards);
    const double cosine = dot(towards, hypothesis.normal) / distance;
    // If the camera sits exactly on the point, the cosine is 0/0, and this form skips the view.
    if (!(cosine >= cos_max_angle)) continue;
    const double angle = std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / std::numbers::pi;

    std::vector<double> depths;
    for (const NearbyObservation& o : index.near(i, *p, v, kOcclusionRadiusPx)) {
      if (o.depth && *o.depth != 0.0) depths.push_back(*o.depth);
    }
    // Without any stated depth nearby there is no evidence of an occluder, so the view is kept.
    if (!depths.empty() &&
        orvane_core_base::numeric::median_in_place(depths) < kOcclusionRatio * v.depth_of(hypothesis.point)) {
      continue;
    }
    out.push_back({i, *p, angle});
  }
  // Callers that keep only the first few views depend on this order; equal angles stay in image
  // order.
  std::stable_sort(out.begin(), out.end(),
                   [](const VisibleView& a, const VisibleView& b) { return a.angle_deg < b.angle_deg; });
  return out;
}

}  // namespace orvane_core::bench::track_at_pixel::members
