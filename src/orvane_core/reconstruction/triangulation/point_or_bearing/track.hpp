#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/camera/camera_types.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// A track's usable rays and the two models fitted to them: a finite point, anchor + u/ρ, or with ρ = 0
// a bearing u at infinity. Residuals are in units of the pixel noise, so costs are chi-square values.

namespace orvane_core::reconstruction::triangulation::point_or_bearing {

using camera::Mat2x3;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Vec3;

struct Ray {
  Mat2x3 projected_weight{};  // W·(I − d·dᵀ)
  Vec3 direction{};  // unit d
  Vec3 anchor_offset{};  // the track's anchor minus `center`
  Vec3 center{};  // the camera centre, or the common centroid when all centres coincide
};

// Unit direction u, inverse depth ρ ≥ 0 (0: the bearing u) and the cost of that model.
struct State {
  Vec3 direction{};
  double inverse_depth = 0.0;
  double cost = 0.0;
};

// Plain least squares, r², or soft-L1 with scale s in noise units, 2s²(√(1 + (r/s)²) − 1), applied to
// each residual component.
struct Loss {
  std::optional<double> soft_l1_scale;

  static Loss plain() { return {}; }
  static Loss soft_l1(double scale) { return {scale}; }
};

// Gauss-Newton normal equations in (a, b, ρ): a and b step along the tangent basis at u.
struct NormalEquations {
  Mat3 h{};
  Vec3 g{};
};

// The tangent basis of the unit sphere at u: e₁ = u × axis / |u × axis| with the axis of u's smallest
// absolute component (x, then y, then z on ties), e₂ = u × e₁.
std::pair<Vec3, Vec3> tangent_basis(const Vec3& u);

struct Track {
  std::vector<Ray> rays;  // at least two
  Vec3 anchor{};
  bool coincident_centers = false;  // every centre within 10⁻¹²·max|c| of the centroid: no baseline

  // The usable rays of parallel `dirs`, `centers` and `weights` (walked over the shortest): all finite,
  // a direction of positive length (normalised here), a weight whose squared Frobenius norm is neither
  // 0 nor infinite. The anchor is the given one when finite, else the centroid of the usable centres.
  // Nothing with fewer than two usable rays.
  static std::optional<Track> create(std::span<const Vec3> dirs, std::span<const Vec3> centers,
                                     std::span<const Mat2x3> weights, std::optional<Vec3> anchor);

  // Σ loss of both residual components of every ray; +∞ when some v = u + ρ·anchor_offset is zero or
  // not finite.
  double cost(const State& state, const Loss& loss) const;
  // H and g of the loss at `state` in the basis (e1, e2, ρ); nothing when some v is zero or not finite.
  std::optional<NormalEquations> normal_equations(const State& state, const Vec3& e1, const Vec3& e2,
                                                  const Loss& loss) const;
  // The unit bearing minimising Σ|Pᵢ·u|² (oriented along the rays) and that plain cost.
  std::pair<Vec3, double> closed_form_bearing() const;
  // The weighted midpoint solving (Σ PᵢᵀPᵢ)·X = Σ PᵢᵀPᵢ·cᵢ, only when the centres do not coincide, the
  // system is positive definite, and X is finite and strictly in front of every ray.
  std::optional<Vec3> midpoint_in_front() const;
  // (u + ρ·anchor_offset)·d > 0 along every ray.
  bool in_front(const State& state) const;

  // Levenberg-Marquardt on the unit sphere and the inverse depth (held when `hold_inverse_depth`) from
  // `start`, at most `max_iterations` accepted steps; a start in front of every ray stays in front.
  State refine(const State& start, bool hold_inverse_depth, const Loss& loss, unsigned max_iterations) const;
  // Among non-empty `candidates`: the first stands, a later one within `cost_bound` replaces it when it
  // is in front and the choice is not, or both agree on that and it costs strictly less. Returns the
  // chosen state and whether it is in front of every ray.
  std::pair<State, bool> select(std::span<const State> candidates, double cost_bound) const;
};

}  // namespace orvane_core::reconstruction::triangulation::point_or_bearing
