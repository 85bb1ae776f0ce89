#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"
#include "orvane_core/reconstruction/triangulation/points/point_triangulation.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// The per-track rules behind each verdict, in the order they are read, and what each verdict writes.

namespace orvane_core::reconstruction::triangulation::points {

// A verdict decided before solving.
struct Early {
  enum class Kind : std::uint8_t { few, marked, thin, no_depth };
  Kind kind = Kind::few;
  Vec3 bearing{};  // for no_depth
};

struct EarlyOutcome {
  std::optional<Early> early;  // absent: solve the track
  std::optional<double> widest_cosine;  // with the thin rule, once the track reached the thin test
};

// The outcome of one solved track.
struct Solved {
  std::optional<double> angle;  // widest-angle cosine of the kept rays (finite_pruned with the thin rule)
  std::vector<std::size_t> pruned;  // global observation indexes dropped (finite_pruned only)
  Vec4 xyzw{};
  bool in_front = false;
  PointVerdict verdict = PointVerdict::finite;
};

// few, range (solve), marked, thin, likelihood no-depth, solve: the first that applies decides.
EarlyOutcome early_rule(const Track& track, const PointRules& rules);
// ranged, finite / over_bar, behind / finite_pruned for a track and its batch triangulation.
Solved solve_rule(const Track& track, const Triangulation& tri, const TrackForm& form, const PointRules& rules);

// The xyzw row an early verdict writes.
Vec4 early_row(const Early& early, const Track& track, const PointRules& rules);
PointVerdict early_verdict(const Early& early);

// min dᵢ·dⱼ over i ≤ j (+∞ without rays).
double widest_angle_cosine(std::span<const Vec3> dirs);
// The normalised mean of `dirs`, or (0, 0, −1) when it has no positive finite length.
Vec3 mean_direction(std::span<const Vec3> dirs);

// Whether the median reprojection error of the observations `obs` (with their centres) at `x` is at
// most `bar_px`; observations that do not project are left out, and none left does not clear.
bool clears_bar(const ImageCameras& cameras, const PixelObservations& observations,
                std::span<const std::size_t> obs, std::span<const Vec3> centres, double bar_px, const Vec3& x);

// The likelihood rule's no-depth bearing over the listed ray positions (all when absent): the score's
// bearing when it does not reach a depth at `threshold` and lies in front of every camera.
std::optional<Vec3> no_depth_bearing(const Track& track, std::optional<std::span<const std::size_t>> positions,
                                     double threshold);

// The direction from `origin` that best explains the track's pixels at the fixed `distance`, by at most
// eight damped Gauss-Newton steps from `u`.
Vec3 refine_ranged_direction(const ImageCameras& cameras, const PixelObservations& observations,
                             const Track& track, const Vec3& origin, double distance, const Vec3& u);

// Two unit tangents of the unit u: t1 = normalise(u × h), h = x when |uₓ| < 0.9 else y; t2 = u × t1.
// Inline: the adjustment takes one for every point it linearises, and a call returns the pair through memory.
inline std::pair<Vec3, Vec3> tangent_basis(const Vec3& u) {
  using orvane_core_base::geometry::cross;
  using orvane_core_base::geometry::dot;
  const Vec3 h = std::abs(u[0]) < 0.9 ? Vec3{1.0, 0.0, 0.0} : Vec3{0.0, 1.0, 0.0};
  const Vec3 c = cross(u, h);
  const double s = 1.0 / std::sqrt(dot(c, c));
  const Vec3 t1{s * c[0], s * c[1], s * c[2]};
  return {t1, cross(u, t1)};
}

// Prunes a strict minority of rays behind `x` and solves again; finite_pruned or behind.
Solved prune_behind(const Track& track, const Vec3& x, const TrackForm& form, const PointRules& rules);

}  // namespace orvane_core::reconstruction::triangulation::points
