/*
 * Decides what becomes of a track and writes it as a homogeneous row, with w = 0 for a bearing and
 * w = 1 for a point. early_rule settles a track that should not be solved, and early_verdict and
 * early_row turn that into a verdict and a row. A track it leaves open goes, with its
 * triangulation, to solve_rule, which hands it to ranged, accepts it, drops it to a bearing past
 * the pixel bar, or passes it to prune_behind. The thin, likelihood and bar tests are shared, so a
 * pruned track is judged again on its kept rays.
 */
#include "orvane_core/reconstruction/triangulation/points/verdict_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/reconstruction/triangulation/point_or_bearing/bearing_score.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::reconstruction::triangulation::points {

namespace {

using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr Vec3 kFallback{0.0, 0.0, -1.0};

// v / |v|, or the fallback when v has no positive finite length.
Vec3 unit_or_fallback(const Vec3& v) {
  const double n2 = dot(v, v);
  const double n = std::sqrt(n2);
  // Written as !(n2 > 0.0) so that a NaN length falls back too; isfinite catches a squared length
  // that overflowed to infinity.
  if (!(n2 > 0.0) || !std::isfinite(n)) return kFallback;
  return (1.0 / n) * v;
}

Vec4 bearing_row(const Vec3& u) { return {u[0], u[1], u[2], 0.0}; }
Vec4 point_row(const Vec3& x) { return {x[0], x[1], x[2], 1.0}; }

Mat3 image_rotation(const PixelObservations& o, std::size_t image) {
  const double* q = &o.quaternions_wxyz[4 * image];
  return RotQuaternion::unnormalized(q[0], q[1], q[2], q[3]).to_rotation_matrix();
}
const CameraIntrinsics& image_camera(const ImageCameras& c, std::size_t image) {
  // Without a per-image table every image shares camera 0.
  return c.cameras[c.image_camera ? (*c.image_camera)[image] : 0];
}

bool all_in_front(const Track& track, const Vec3& p) {
  // The negated test makes a NaN depth count as not in front, the opposite of how prune_behind
  // sorts it. A track with no rays passes.
  for (std::size_t i = 0; i < track.dirs.size(); ++i)
    if (!(dot(track.dirs[i], p - track.centres[i]) > 0.0)) return false;
  return true;
}

// Ranged: the point at the given distance from the origin along the refined direction.
Solved ranged(const Track& track, const Triangulation& tri, const TrackForm& form) {
  Solved s;
  s.verdict = PointVerdict::ranged;
  const PointDistance& range = *track.range;
  // An infinite distance leaves no point to place, so the row is a bearing and in_front stays
  // false.
  if (std::isinf(range.distance)) {
    s.xyzw = bearing_row(mean_direction(track.dirs));
    s.in_front = false;
    return s;
  }
  const Vec3 origin{range.ox, range.oy, range.oz};
  const Vec3 rel = tri.point - origin;
  const double r2 = dot(rel, rel);
  const double r = std::sqrt(r2);
  // The triangulated point gives the starting direction only if it lies in front of all cameras
  // and apart from the origin; else the mean ray does. Origin (0, 0, 0) and point (0, 0, 5) give u
  // = (0, 0, 1), and a given distance of 8 then puts the result at (0, 0, 8) if refinement leaves
  // u alone.
  Vec3 u = r2 > 0.0 && std::isfinite(r) && tri.in_front_of_all_cameras ? (1.0 / r) * rel
                                                                          : mean_direction(track.dirs);
  if (form.has_pixels() && std::isfinite(u[0]) && std::isfinite(u[1]) && std::isfinite(u[2]))
    u = refine_ranged_direction(*form.cameras, *form.observations, track, origin, range.distance, u);
  const Vec3 p = origin + range.distance * u;
  s.xyzw = point_row(p);
  // Tested afresh, since tri's own flag was for a point that may lie at another distance.
  s.in_front = all_in_front(track, p);
  return s;
}

}  // namespace

double widest_angle_cosine(std::span<const Vec3> dirs) {
  double c = std::numeric_limits<double>::infinity();
  // j starts at i, so a lone unit ray gives 1, an angle of zero. Rays at 0, 10 and 30 degrees in
  // one plane give cos 30° = 0.866. std::min keeps c when the product is NaN.
  for (std::size_t i = 0; i < dirs.size(); ++i)
    for (std::size_t j = i; j < dirs.size(); ++j) c = std::min(c, dot(dirs[i], dirs[j]));
  return c;
}

Vec3 mean_direction(std::span<const Vec3> dirs) {
  if (dirs.empty()) return kFallback;
  Vec3 sum{0.0, 0.0, 0.0};
  for (const Vec3& d : dirs) sum = sum + d;
  // (1, 0, 0) and (0, 1, 0) average to (0.5, 0.5, 0) and come out as (0.707, 0.707, 0); two
  // opposite unit rays cancel to zero length and give the fallback.
  return unit_or_fallback((1.0 / double(dirs.size())) * sum);
}

bool clears_bar(const ImageCameras& cameras, const PixelObservations& observations,
                std::span<const std::size_t> obs, std::span<const Vec3> centres, double bar_px, const Vec3& x) {
  if (obs.empty()) return false;
  std::vector<double> errors;
  errors.reserve(obs.size());
  // centres runs parallel to obs, while obs itself holds indexes into the pixel arrays.
  for (std::size_t i = 0; i < obs.size(); ++i) {
    const std::size_t e = obs[i];
    const std::size_t image = observations.obs_image[e];
    const Vec3 xc = orvane_core_base::geometry::mul(image_rotation(observations, image), x - centres[i]);
    const CameraIntrinsics& cam = image_camera(cameras, image);
    const auto p = cam.model.distort_ray(xc);
    if (!p) continue;
    const auto k = cam.model.focal_principal();
    const double err = std::hypot(observations.uv[2 * e] - (k.cx + k.fx * (*p)[0]),
                                  observations.uv[2 * e + 1] - (k.cy + k.fy * (*p)[1]));
    if (std::isfinite(err)) errors.push_back(err);
  }
  if (errors.empty()) return false;
  // The median tolerates a minority of bad pixels: errors of 0.5, 1 and 40 have median 1 and clear
  // a bar of 2.
  return orvane_core_base::numeric::median_in_place(errors) <= bar_px;
}

std::optional<Vec3> no_depth_bearing(const Track& track, std::optional<std::span<const std::size_t>> positions,
                                     double threshold) {
  std::vector<Vec3> dirs, centres;
  std::vector<point_or_bearing::Mat2x3> weights;
  auto gather = [&](std::size_t p) {
    // A position without a ray is passed over for all three lists at once, which keeps them
    // parallel.
    if (p >= track.rays.size() || !track.rays[p]) return;
    dirs.push_back(track.rays[p]->direction);
    centres.push_back(track.centres[p]);
    weights.push_back(track.rays[p]->weight);
  };
  if (positions) {
    for (std::size_t p : *positions) gather(p);
  } else {
    for (std::size_t p = 0; p < track.rays.size(); ++p) gather(p);
  }
  const auto score = point_or_bearing::bearing_score(dirs, centres, weights);
  if (!score) return std::nullopt;
  // A depth is reached only when the pure bearing costs at least the threshold and one of the two
  // depth measures does too. With a threshold of 4, a bearing cost of 10, a depth score of 3 and a
  // midpoint bound of 5 reach it, so no bearing is returned; a bearing cost of 3 does not reach
  // it, whatever the other two are.
  const bool reaches = score->bearing_cost >= threshold &&
                       (score->depth_score >= threshold || score->midpoint_bound >= threshold);
  if (reaches || !score->bearing_in_front_of_all_cameras) return std::nullopt;
  return score->bearing;
}

Vec3 refine_ranged_direction(const ImageCameras& cameras, const PixelObservations& observations,
                             const Track& track, const Vec3& origin, double distance, const Vec3& start) {
  struct View {
    Mat3 r;
    Vec3 t;
    const CameraIntrinsics* cam;
    double u, v;
  };
  std::vector<View> views;
  views.reserve(track.obs.size());
  for (std::size_t e : track.obs) {
    const std::size_t image = observations.obs_image[e];
    const double* t = &observations.translations[3 * image];
    views.push_back({image_rotation(observations, image), {t[0], t[1], t[2]}, &image_camera(cameras, image),
                     observations.uv[2 * e], observations.uv[2 * e + 1]});
  }
  auto camera_point = [&](const View& v, const Vec3& u) {
    return orvane_core_base::geometry::mul(v.r, origin + distance * u) + v.t;
  };
  auto cost = [&](const Vec3& u) {
    double total = 0.0;
    for (const View& v : views) {
      const auto p = v.cam->model.distort_ray(camera_point(v, u));
      if (!p) {
        // A view that fails to project costs a fixed penalty. Were it left out, a step could lower
        // the total merely by losing a view.
        total += 1e12;
        continue;
      }
      const auto k = v.cam->model.focal_principal();
      const double du = k.cx + k.fx * (*p)[0] - v.u, dv = k.cy + k.fy * (*p)[1] - v.v;
      total += du * du + dv * dv;
    }
    return total;
  };

  Vec3 u = start;
  double current = cost(u);
  double lambda = 1e-6;
  for (int accepted = 0; accepted < 8;) {
    // The basis belongs to the current u, so it is rebuilt after each accepted step. Two tangent
    // coordinates suffice because u keeps unit length.
    const auto [t1, t2] = tangent_basis(u);
    double h11 = 0.0, h12 = 0.0, h22 = 0.0, g1 = 0.0, g2 = 0.0;
    for (const View& v : views) {
      const Vec3 pc = camera_point(v, u);
      const auto p = v.cam->model.distort_ray(pc);
      if (!p) continue;
      const auto jp = v.cam->pixel_jacobian(pc);
      if (!jp) continue;
      const auto k = v.cam->model.focal_principal();
      const double ru = k.cx + k.fx * (*p)[0] - v.u, rv = k.cy + k.fy * (*p)[1] - v.v;
      // ∂P_c/∂(a, b) = R·distance·[t1 t2].
      const Vec3 a1 = orvane_core_base::geometry::mul(v.r, distance * t1);
      const Vec3 a2 = orvane_core_base::geometry::mul(v.r, distance * t2);
      const double j00 = dot((*jp)[0], a1), j01 = dot((*jp)[0], a2);
      const double j10 = dot((*jp)[1], a1), j11 = dot((*jp)[1], a2);
      // h is the symmetric 2x2 JᵀJ and g is Jᵀr, summed over the views that project and have a
      // Jacobian.
      h11 += j00 * j00 + j10 * j10;
      h12 += j00 * j01 + j10 * j11;
      h22 += j01 * j01 + j11 * j11;
      g1 += j00 * ru + j10 * rv;
      g2 += j01 * ru + j11 * rv;
    }
    bool stepped = false;
    for (int attempt = 0; attempt < 6; ++attempt) {
      // The damping scales with each diagonal entry, floored at 1e-12 so that a zero entry still
      // gets a positive pivot.
      const double a = h11 + lambda * std::max(h11, 1e-12);
      const double d = h22 + lambda * std::max(h22, 1e-12);
      const double det = a * d - h12 * h12;
      if (det != 0.0) {
        // Cramer's rule for the damped 2x2 system; the step is subtracted below because g points
        // uphill.
        const double d1 = (d * g1 - h12 * g2) / det;
        const double d2 = (a * g2 - h12 * g1) / det;
        const Vec3 moved = u - d1 * t1 - d2 * t2;
        // A move along the tangents leaves the unit sphere, so the result is normalised again to
        // hold the distance.
        const Vec3 candidate = (1.0 / std::sqrt(dot(moved, moved))) * moved;
        const double c = cost(candidate);
        // Only a strict drop is accepted, which also refuses a NaN cost.
        if (c < current) {
          u = candidate;
          current = c;
          lambda = std::max(lambda / 2.0, 1e-12);
          stepped = true;
          break;
        }
      }
      // Each refusal raises the damping and shortens the next step. From the starting 1e-6, six
      // refusals in a row reach about 4.1e-3 and end the search.
      lambda *= 4.0;
    }
    if (!stepped) break;
    ++accepted;
  }
  return u;
}

Solved prune_behind(const Track& track, const Vec3& x, const TrackForm& form, const PointRules& rules) {
  Solved behind;
  behind.verdict = PointVerdict::behind;
  behind.xyzw = bearing_row(mean_direction(track.dirs));
  behind.in_front = false;

  const std::size_t n = track.dirs.size();
  std::vector<std::size_t> kept_pos, behind_obs;
  for (std::size_t i = 0; i < n; ++i) {
    // A NaN depth is not counted as behind.
    if (dot(track.dirs[i], x - track.centres[i]) <= 0.0) {
      behind_obs.push_back(track.obs[i]);
    } else {
      kept_pos.push_back(i);
    }
  }
  const std::size_t b = behind_obs.size();
  // With 5 rays, 2 behind may be dropped (4 < 5); with 4 rays, 2 may not. Getting past this takes
  // at least 3 rays, so at least 2 are kept for the second solve. b can be 0 when depths are NaN.
  if (b == 0 || 2 * b >= n) return behind;

  std::vector<Vec3> dirs, centres;
  std::vector<std::size_t> obs;
  for (std::size_t i : kept_pos) {
    dirs.push_back(track.dirs[i]);
    centres.push_back(track.centres[i]);
    obs.push_back(track.obs[i]);
  }
  std::optional<double> angle;
  if (rules.floor_rad) {
    // Dropping rays can narrow the widest angle, so the floor is tested again on what is left.
    angle = widest_angle_cosine(dirs);
    if (*angle > std::cos(*rules.floor_rad)) return behind;
  }
  // Only the existence of a bearing matters here; the row written is still the mean over all the
  // track's rays.
  if (rules.likelihood && no_depth_bearing(track, std::span<const std::size_t>(kept_pos), rules.likelihood->threshold))
    return behind;
  const std::size_t offsets[2] = {0, dirs.size()};
  const Triangulation again = triangulate_batch(dirs, centres, offsets).front();
  if (!again.in_front_of_all_cameras) return behind;
  if (rules.bar_px && form.has_pixels() &&
      !clears_bar(*form.cameras, *form.observations, obs, centres, *rules.bar_px, again.point))
    return behind;

  Solved s;
  s.verdict = PointVerdict::finite_pruned;
  s.xyzw = point_row(again.point);
  s.in_front = true;
  s.pruned = std::move(behind_obs);
  s.angle = angle;
  return s;
}

EarlyOutcome early_rule(const Track& track, const PointRules& rules) {
  EarlyOutcome out;
  // Tested before the range, so even a track with a given distance needs two rays.
  if (track.dirs.size() < 2) {
    out.early = Early{Early::Kind::few, {}};
    return out;
  }
  // A given distance skips the mark, thin and no-depth tests, and solve_rule then takes the ranged
  // path.
  if (track.range) return out;
  if (track.mark) {
    out.early = Early{Early::Kind::marked, {}};
    return out;
  }
  if (rules.floor_rad) {
    const double c = widest_angle_cosine(track.dirs);
    out.widest_cosine = c;
    // A larger cosine is a smaller angle: with a floor of 0.0349 rad, or 2 degrees (cosine
    // 0.99939), rays at most 1 degree apart (0.99985) are thin.
    if (c > std::cos(*rules.floor_rad)) {
      out.early = Early{Early::Kind::thin, {}};
      return out;
    }
  }
  if (rules.likelihood) {
    if (const auto b = no_depth_bearing(track, std::nullopt, rules.likelihood->threshold))
      out.early = Early{Early::Kind::no_depth, *b};
  }
  return out;
}

PointVerdict early_verdict(const Early& early) {
  switch (early.kind) {
    case Early::Kind::few:
      return PointVerdict::few;
    case Early::Kind::marked:
      return PointVerdict::marked;
    case Early::Kind::thin:
      return PointVerdict::thin;
    case Early::Kind::no_depth:
      return PointVerdict::no_depth;
  }
  return PointVerdict::few;
}

Vec4 early_row(const Early& early, const Track& track, const PointRules& rules) {
  switch (early.kind) {
    case Early::Kind::few:
      // The NaN row stands for no position at all; retriangulate_points takes any row that is not
      // finite as Unplaced.
      if (rules.few == FewRule::absent) return {kNaN, kNaN, kNaN, kNaN};
      return bearing_row(track.dirs.empty() ? kFallback : unit_or_fallback(track.dirs.front()));
    case Early::Kind::marked:
    case Early::Kind::thin:
      return bearing_row(mean_direction(track.dirs));
    case Early::Kind::no_depth:
      return bearing_row(unit_or_fallback(early.bearing));
  }
  return {kNaN, kNaN, kNaN, kNaN};
}

Solved solve_rule(const Track& track, const Triangulation& tri, const TrackForm& form, const PointRules& rules) {
  if (track.range) return ranged(track, tri, form);
  const bool f = tri.in_front_of_all_cameras;
  // With cheirality off, a point behind a camera is still accepted, and in_front records that it
  // is behind.
  if (f || !rules.cheirality) {
    Solved s;
    s.in_front = f;
    // Without pixels the bar cannot be tested, and the point stays finite.
    if (rules.bar_px && form.has_pixels() &&
        !clears_bar(*form.cameras, *form.observations, track.obs, track.centres, *rules.bar_px, tri.point)) {
      s.verdict = PointVerdict::over_bar;
      s.xyzw = bearing_row(mean_direction(track.dirs));
    } else {
      s.verdict = PointVerdict::finite;
      s.xyzw = point_row(tri.point);
    }
    return s;
  }
  if (!rules.prune_behind) {
    Solved s;
    s.verdict = PointVerdict::behind;
    s.xyzw = bearing_row(mean_direction(track.dirs));
    s.in_front = false;
    return s;
  }
  return prune_behind(track, tri.point, form, rules);
}

}  // namespace orvane_core::reconstruction::triangulation::points
