/*
 * Finds a camera pose in two stages: a search over three-point samples, then least-squares
 * refinement on the pairs that agree with the result. The driver is estimate: p3p_solve proposes
 * poses, score ranks them over all pairs, and refit lowers cost with damped steps built from rows.
 * Ranking and inlier tests use residual_px, capped at three pixels, while refit minimises uncapped
 * squares, so the two measures differ and a refitted pose is scored again before it can replace
 * its candidate. The random state is local to estimate, so calls share nothing.
 */
#include "orvane_core/geometry/resect_images/finite.hpp"

#include <fmt/format.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/geometry/absolute_pose/absolute_pose.hpp"
#include "orvane_core/geometry/bundle_adjust/observation_blocks.hpp"
#include "orvane_core/geometry/pose_refine/pose_refine.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::geometry::resect_images::finite {

namespace {

using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
namespace gb = orvane_core_base::geometry;

// Serves both as the strict inlier limit and as the most a single pair can add to a score's cost,
// so a gross outlier weighs no more than one just past the limit.
constexpr double kInlierPx = 3.0;
// Squared, this adds 1e12 to the cost, so a step that loses a projecting point is refused unless
// the other terms fall by more than that.
constexpr double kUnprojectable = 1e6;
constexpr std::size_t kMinInliers = 8;
constexpr std::size_t kMaxSamples = 2000;
constexpr std::size_t kPolishRounds = 5;
constexpr double kPolishQuantile = 0.6;

// The same models take their Jacobian by differences as in bundle adjustment.
bool analytic_jacobian(const CameraIntrinsics& camera) { return bundle_adjust::analytic_jacobian_model(camera); }

// A direction at infinity does not move with the camera centre, so a bearing is rotated but never
// translated.
Vec3 to_camera(const CameraPose& pose, const Pair& pair) {
  const Vec3 r = pose.rotation.rotate_vector(pair.target);
  return pair.bearing ? r : r + pose.translation;
}

// More inliers, or as many at a lower cost.
bool better_score(const Score& a, const Score& b) {
  return a.count > b.count || (a.count == b.count && a.cost < b.cost);
}

std::vector<std::size_t> flagged(const std::vector<std::uint8_t>& flags) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (flags[i]) out.push_back(i);
  return out;
}

// Turns the first three entries, a rotation vector w, into the quaternion (cos(|w|/2),
// sin(|w|/2)/|w| · w). Half-angles up to 2^-52 return the identity, which also avoids 0/0 for a
// zero step.
RotQuaternion increment(const Eigen::Matrix<double, 6, 1>& delta) {
  const Vec3 w{delta[0], delta[1], delta[2]};
  const Vec3 h{w[0] / 2.0, w[1] / 2.0, w[2] / 2.0};
  const double h2 = gb::dot(h, h);
  if (h2 <= 0x1p-104) return RotQuaternion::identity();
  const double hn = std::sqrt(h2);
  const double wn = gb::norm(w);
  const double s = std::sin(hn) / wn;
  return RotQuaternion::unnormalized(std::cos(hn), s * w[0], s * w[1], s * w[2]);
}

}  // namespace

// The atan2 form needs no unit inputs and stays accurate near 0 and π, where an arccosine loses
// digits.
double angle_between(const Vec3& a, const Vec3& b) {
  return std::atan2(gb::norm(gb::cross(a, b)), gb::dot(a, b));
}

double pixel_scale(const CameraIntrinsics& camera) {
  const auto k = camera.model.focal_principal();
  const double f = std::isnan(k.fy) ? k.fx : std::max(k.fx, k.fy);
  return std::max(f, 1.0);
}

// The negated comparison rejects a NaN length as well as a zero one.
std::optional<Vec3> pixel_ray(const CameraIntrinsics& camera, const Pixel& pixel) {
  const auto k = camera.model.focal_principal();
  const Vec3 ray = camera.model.undistort_to_ray({(pixel[0] - k.cx) / k.fx, (pixel[1] - k.cy) / k.fy});
  const double n = gb::norm(ray);
  if (!(n > 0.0) || !std::isfinite(n)) return std::nullopt;
  const Vec3 unit{ray[0] / n, ray[1] / n, ray[2] / n};
  if (!std::isfinite(unit[0]) || !std::isfinite(unit[1]) || !std::isfinite(unit[2])) return std::nullopt;
  return unit;
}

std::optional<Pair> Pair::make(std::uint8_t kind, const Pixel& pixel, const Vec3& target, bool bearing,
                               const CameraIntrinsics& camera) {
  // The ray is computed once here and reused by the P3P samples and the bearing residuals, so it
  // must match the pixel and camera of the pair.
  const auto ray = pixel_ray(camera, pixel);
  if (!ray) return std::nullopt;
  return Pair{target, bearing, pixel, *ray, kind};
}

double residual_px(const CameraIntrinsics& camera, const Pair& pair, const CameraPose& pose, double f_px) {
  const Vec3 c = to_camera(pose, pair);
  // With f_px = 1000, an angle of 0.002 rad counts as 2 px, which puts bearings and points under
  // the same inlier limit.
  if (pair.bearing) return angle_between(c, pair.ray) * f_px;
  const auto d = camera.model.distort_ray(c);
  if (!d) return std::numeric_limits<double>::infinity();
  const auto k = camera.model.focal_principal();
  return std::hypot(k.cx + k.fx * (*d)[0] - pair.pixel[0], k.cy + k.fy * (*d)[1] - pair.pixel[1]);
}

Score score(const CameraIntrinsics& camera, std::span<const Pair> pairs, const CameraPose& pose,
            double f_px) {
  Score s;
  s.pose = pose;
  s.inliers.assign(pairs.size(), 0);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const double r = residual_px(camera, pairs[i], pose, f_px);
    if (r < kInlierPx) {
      s.inliers[i] = 1;
      ++s.count;
    }
    // NaN needs its own case because std::min would return it and spoil the whole sum. Residuals
    // 1, 2 and 5 give a count of 2 and a cost of 1 + 2 + 3 = 6.
    s.cost += std::isnan(r) ? kInlierPx : std::min(r, kInlierPx);
  }
  return s;
}

void rows(const CameraIntrinsics& camera, bool analytic, const Pair& pair, const CameraPose& pose,
          std::vector<ResidualRow>& out, double f_px) {
  static constexpr Vec3 kAxes[3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
  const Vec3 rotated = pose.rotation.rotate_vector(pair.target);
  if (pair.bearing) {
    // The cross product vanishes when the rotated direction is parallel to the ray. For unit
    // vectors its length is f_px · sin(angle), close to the residual_px value only at small
    // angles.
    const Vec3 e = f_px * gb::cross(pair.ray, rotated);
    ResidualRow r[3]{};
    for (std::size_t c = 0; c < 3; ++c) {
      // R ← exp([ω]×)·R moves R·d by ω × R·d.
      const Vec3 col = f_px * gb::cross(pair.ray, gb::cross(kAxes[c], rotated));
      for (std::size_t k = 0; k < 3; ++k) r[k][1 + c] = col[k];
    }
    for (std::size_t k = 0; k < 3; ++k) {
      r[k][0] = e[k];
      out.push_back(r[k]);
    }
    return;
  }
  const Vec3 xc = rotated + pose.translation;
  const auto pj = orvane_core::geometry::pose_refine::project_with_jac(camera, xc, analytic);
  if (!pj) {
    // The zero derivatives keep this pair out of the normal equations while its residual still
    // counts in the cost. The second, empty row keeps two rows per finite point.
    out.push_back(ResidualRow{kUnprojectable, 0, 0, 0, 0, 0, 0});
    out.push_back(ResidualRow{});
    return;
  }
  for (std::size_t row = 0; row < 2; ++row) {
    const auto& jp = pj->jacobian[row];
    ResidualRow r{};
    r[0] = pj->point[row] - pair.pixel[row];
    for (std::size_t c = 0; c < 3; ++c) {
      // The increment multiplies the rotation from the left and leaves the translation alone, so
      // the derivative uses the rotated point before translation. The update in refit must follow
      // the same convention.
      const Vec3 d = gb::cross(kAxes[c], rotated);
      r[1 + c] = jp[0] * d[0] + jp[1] * d[1] + jp[2] * d[2];
      r[4 + c] = jp[c];
    }
    out.push_back(r);
  }
}

double cost(const CameraIntrinsics& camera, std::span<const Pair> pairs, std::span<const std::size_t> subset,
            const CameraPose& pose, double f_px) {
  const bool analytic = analytic_jacobian(camera);
  std::vector<ResidualRow> rs;
  double sum = 0.0;
  for (std::size_t i : subset) {
    rs.clear();
    rows(camera, analytic, pairs[i], pose, rs, f_px);
    for (const auto& r : rs) sum += r[0] * r[0];
  }
  return sum;
}

CameraPose refit(const CameraIntrinsics& camera, std::span<const Pair> pairs,
                 std::span<const std::size_t> subset, double f_px, const CameraPose& start) {
  // Two finite points give four equations for six unknowns; three give the six that are needed.
  if (subset.size() <= 2) return start;
  const bool analytic = analytic_jacobian(camera);
  CameraPose current = start;
  double current_cost = cost(camera, pairs, subset, current, f_px);
  double lambda = 1e-3;
  std::vector<ResidualRow> rs;
  for (int outer = 0; outer < 30; ++outer) {
    Eigen::Matrix<double, 6, 6> n = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> g = Eigen::Matrix<double, 6, 1>::Zero();
    rs.clear();
    for (std::size_t i : subset) rows(camera, analytic, pairs[i], current, rs, f_px);
    for (const auto& r : rs)
      for (int a = 0; a < 6; ++a) {
        // Accumulates g = −Jᵀr and n = JᵀJ, so the solved delta is added to the pose, not
        // subtracted.
        g[a] -= r[1 + a] * r[0];
        for (int b = 0; b < 6; ++b) n(a, b) += r[1 + a] * r[1 + b];
      }
    bool stepped = false;
    for (int attempt = 0; attempt < 12; ++attempt) {
      Eigen::Matrix<double, 6, 6> a = n;
      // Damping scales with each diagonal entry, so rotation and translation need no common unit.
      // The floor gives a positive diagonal even to a column without derivatives, such as
      // translation when the subset holds only bearings; the rank test below still decides whether
      // to solve.
      for (int d = 0; d < 6; ++d) a(d, d) += lambda * std::max(n(d, d), 1e-12);
      const Eigen::FullPivLU<Eigen::Matrix<double, 6, 6>> lu(a);
      Eigen::Matrix<double, 6, 1> delta;
      const bool solvable = a.allFinite() && lu.isInvertible() && (delta = lu.solve(g)).allFinite();
      if (!solvable) {
        lambda *= 4.0;
        continue;
      }
      CameraPose trial;
      trial.rotation = increment(delta) * current.rotation;
      trial.translation = current.translation + Vec3{delta[3], delta[4], delta[5]};
      const double trial_cost = cost(camera, pairs, subset, trial, f_px);
      // Only a strict decrease is accepted, and a NaN cost fails the comparison, so the returned
      // pose never costs more than the start. Lambda carries over between iterations: from 1e-3,
      // one refusal gives 4e-3 and the next acceptance leaves 2e-3.
      if (trial_cost < current_cost) {
        current = trial;
        current_cost = trial_cost;
        lambda = std::max(lambda / 2.0, 1e-12);
        stepped = true;
        break;
      }
      lambda *= 4.0;
      if (lambda > 1e12) return current;
    }
    if (!stepped) return current;
  }
  return current;
}

std::expected<Estimated, std::string> estimate(const CameraIntrinsics& camera, std::span<const Pair> pairs,
                                               std::uint64_t seed) {
  const double f_px = pixel_scale(camera);
  // Holds indexes into pairs from which samples are drawn. Track points are preferred; with fewer
  // than three of them, every finite pair is admitted, clusters included. Scoring still covers all
  // pairs either way.
  std::vector<std::size_t> pool;
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (pairs[i].kind == kTrackPoint) pool.push_back(i);
  if (pool.size() < 3) {
    pool.clear();
    for (std::size_t i = 0; i < pairs.size(); ++i)
      if (!pairs[i].bearing) pool.push_back(i);
  }
  const std::size_t l = pool.size();
  if (l < 3)
    return std::unexpected(fmt::format("{} finite correspondence{}, and P3P needs 3", l, l == 1 ? "" : "s"));

  std::optional<Score> best;
  bool any_pose = false;
  auto sample = [&](std::size_t i, std::size_t j, std::size_t k) {
    const Pair& a = pairs[pool[i]];
    const Pair& b = pairs[pool[j]];
    const Pair& c = pairs[pool[k]];
    const auto poses = orvane_core::geometry::absolute_pose::p3p_solve({a.ray, b.ray, c.ray},
                                                                       {a.target, b.target, c.target});
    if (!poses.empty()) any_pose = true;
    for (const CameraPose& pose : poses) {
      Score candidate = score(camera, pairs, pose, f_px);
      // Only a candidate that beats the current best pays for a refit. The refit uses the
      // candidate's own inliers and is kept only if it scores better, since lowering their squared
      // error can still lose inliers.
      if (best && !better_score(candidate, *best)) continue;
      const std::vector<std::size_t> in = flagged(candidate.inliers);
      Score refitted = score(camera, pairs, refit(camera, pairs, in, f_px, pose), f_px);
      best = better_score(refitted, candidate) ? std::move(refitted) : std::move(candidate);
    }
  };

  // 23 members give 1771 triples and are enumerated; 24 give 2024 and are sampled.
  if (l >= 24) {
    std::uint64_t state = seed;
    auto draw = [&] {
      return static_cast<std::size_t>(orvane_core_base::numeric::splitmix64_next(state) % l);
    };
    std::size_t cap = kMaxSamples;
    std::size_t drawn = 0;
    // Indexes are redrawn until the three differ, as a repeated pair would leave P3P short of a
    // constraint.
    do {
      const std::size_t i = draw();
      std::size_t j = draw();
      while (j == i) j = draw();
      std::size_t k = draw();
      while (k == i || k == j) k = draw();
      sample(i, j, k);
      ++drawn;
      if (best) {
        // The inlier share is taken within the pool alone, because that is where samples come
        // from; best->count also includes other pairs.
        std::size_t in_pool = 0;
        for (std::size_t p : pool) in_pool += best->inliers[p];
        const double w = static_cast<double>(in_pool) / static_cast<double>(l);
        const double p = w * w * w;
        // With every pool member an inlier, further samples are pointless, and the logarithm below
        // would be of zero.
        if (p >= 1.0) break;
        if (p > 0.0) {
          // Number of draws for a 99.9% chance of at least one all-inlier triple. Half the pool as
          // inliers gives p = 0.125 and need = ceil(6.908 / 0.1335) = 52. The cap only ever
          // shrinks.
          const double need = std::ceil(std::log(0.001) / std::log(1.0 - p));
          if (need < static_cast<double>(cap)) cap = std::max<std::size_t>(1, static_cast<std::size_t>(need));
        }
      }
    } while (drawn < cap);
  } else {
    for (std::size_t i = 0; i < l; ++i)
      for (std::size_t j = i + 1; j < l; ++j)
        for (std::size_t k = j + 1; k < l; ++k) sample(i, j, k);
  }
  if (!any_pose || !best) return std::unexpected(std::string("no minimal sample gave a pose"));
  // The count runs over all pairs, so bearings and clusters help to reach the minimum even when
  // they were never sampled.
  if (best->count < kMinInliers)
    return std::unexpected(fmt::format("the best pose hypothesis has {} inlier{} ({} needed)", best->count,
                                       best->count == 1 ? "" : "s", kMinInliers));

  // This set stays fixed through the polish. Each round measures it again at the new pose and
  // refits on roughly the best 60%, so a member trimmed in one round can return in the next.
  const std::vector<std::size_t> fixed = flagged(best->inliers);
  CameraPose pose = best->pose;
  std::vector<double> res(fixed.size());
  for (std::size_t round = 0; round < kPolishRounds; ++round) {
    for (std::size_t m = 0; m < fixed.size(); ++m) res[m] = residual_px(camera, pairs[fixed[m]], pose, f_px);
    const double q = orvane_core::geometry::pose_refine::quantile(res, kPolishQuantile);
    std::vector<std::size_t> keep;
    for (std::size_t m = 0; m < fixed.size(); ++m)
      if (res[m] <= q) keep.push_back(fixed[m]);
    pose = refit(camera, pairs, keep, f_px, pose);
  }
  // Looks through all pairs again, so the last refit can take in pairs the best hypothesis had
  // missed. With five or fewer, the polished pose stands.
  std::vector<std::size_t> close;
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (residual_px(camera, pairs[i], pose, f_px) < kInlierPx) close.push_back(i);
  if (close.size() > 5) pose = refit(camera, pairs, close, f_px, pose);

  Estimated out;
  out.pose = pose;
  out.inliers.assign(pairs.size(), 0);
  // Flags are measured at the returned pose and may differ from the set used in the last refit.
  for (std::size_t i = 0; i < pairs.size(); ++i)
    out.inliers[i] = residual_px(camera, pairs[i], pose, f_px) < kInlierPx ? 1 : 0;
  return out;
}

}  // namespace orvane_core::geometry::resect_images::finite
