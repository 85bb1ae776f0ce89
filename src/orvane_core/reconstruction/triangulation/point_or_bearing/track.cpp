/*
 * Builds a track from raw rays and evaluates the model v = u + ρ·anchor_offset on it. Creation
 * filters and normalises the rays, fixes the anchor and decides whether the centres give a
 * baseline; the other methods only read that state. The cost, the normal equations and the
 * in-front test must form v in the same way, because refinement weighs them against each other.
 * The closed-form bearing and the midpoint need no start value: both come from summed Gram
 * matrices of the projected weights.
 */
#include "orvane_core/reconstruction/triangulation/point_or_bearing/track.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/reconstruction/triangulation/point_or_bearing/track_math.hpp"
#include "orvane_core/reconstruction/triangulation/symmetric_eigen.hpp"

namespace orvane_core::reconstruction::triangulation::point_or_bearing {

using track_math::add;
using track_math::dot;
using track_math::finite;
using track_math::gram;
using track_math::point_in_front;
using track_math::row_dot;
using track_math::scale;
using track_math::sub;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool finite(const Mat2x3& w) {
  for (const auto& row : w)
    for (double x : row)
      if (!std::isfinite(x)) return false;
  return true;
}

// The loss of one residual component and, for the normal equations, the factors κ^(−3/4) of the
// Jacobian row and κ^(1/4) of the residual (both 1 under plain least squares).
inline double loss_value(const Loss& loss, double r) {
  // Soft-L1 behaves like r² near zero and grows linearly far out: with s = 1 and r = 3 it gives
  // 2·(√10 − 1) ≈ 4.32 instead of 9.
  if (!loss.soft_l1_scale) return r * r;
  const double s = *loss.soft_l1_scale;
  const double q = r / s;
  return 2.0 * s * s * (std::sqrt(1.0 + q * q) - 1.0);
}

}  // namespace

std::pair<Vec3, Vec3> tangent_basis(const Vec3& u) {
  const double ax = std::abs(u[0]), ay = std::abs(u[1]), az = std::abs(u[2]);
  Vec3 axis{0.0, 0.0, 1.0};
  // Crossing with the axis least aligned with u keeps c well away from zero: the smallest
  // component of a unit vector is at most 1/√3, so |c|² is at least 2/3.
  if (ax <= ay && ax <= az) {
    axis = {1.0, 0.0, 0.0};
  } else if (ay <= az) {
    axis = {0.0, 1.0, 0.0};
  }
  const Vec3 c = orvane_core_base::geometry::cross(u, axis);
  const Vec3 e1 = scale(1.0 / std::sqrt(dot(c, c)), c);
  // u and e1 are orthogonal unit vectors, so their cross product is already of unit length.
  return {e1, orvane_core_base::geometry::cross(u, e1)};
}

std::optional<Track> Track::create(std::span<const Vec3> dirs, std::span<const Vec3> centers,
                                   std::span<const Mat2x3> weights, std::optional<Vec3> anchor) {
  const std::size_t n = std::min({dirs.size(), centers.size(), weights.size()});
  Track t;
  t.rays.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3& d = dirs[i];
    const Mat2x3& w = weights[i];
    if (!track_math::finite(d) || !track_math::finite(centers[i]) || !finite(w)) continue;
    const double d2 = dot(d, d);
    if (!(d2 > 0.0)) continue;
    const double w2 = dot(w[0], w[0]) + dot(w[1], w[1]);
    // The entries of w are finite here, but their squares can still overflow. A zero weight would
    // add nothing to any sum, yet would count towards the two rays required below.
    if (w2 == 0.0 || std::isinf(w2)) continue;
    Ray r;
    r.direction = scale(1.0 / std::sqrt(d2), d);
    const Vec3& u = r.direction;
    for (int row = 0; row < 2; ++row) {
      const double wd = dot(w[row], u);
      // Removes the part of each weight row along u, so that the projected weight maps the ray's
      // own direction to zero. That is why its product with a model direction can serve as the
      // residual: it vanishes when the two directions agree.
      for (int col = 0; col < 3; ++col) r.projected_weight[row][col] = w[row][col] - wd * u[col];
    }
    r.center = centers[i];
    t.rays.push_back(r);
  }
  if (t.rays.size() < 2) return std::nullopt;

  Vec3 centroid{0.0, 0.0, 0.0};
  for (const Ray& r : t.rays) centroid = add(centroid, r.center);
  centroid = scale(1.0 / double(t.rays.size()), centroid);
  t.anchor = anchor && track_math::finite(*anchor) ? *anchor : centroid;

  double largest = 0.0;
  for (const Ray& r : t.rays) {
    const double len = std::sqrt(dot(r.center, r.center));
    if (!std::isnan(len)) largest = std::max(largest, len);
  }
  // The tolerance is relative to the distance from the origin: centres about 1e6 units out
  // coincide when they lie within 1e-6 of the centroid.
  const double tolerance = 1e-12 * largest;
  t.coincident_centers = true;
  for (const Ray& r : t.rays) {
    const Vec3 off = sub(r.center, centroid);
    if (!(std::sqrt(dot(off, off)) <= tolerance)) {
      t.coincident_centers = false;
      break;
    }
  }
  for (Ray& r : t.rays) {
    // Snapping the centres to the centroid gives all rays the same anchor offset, so rounding
    // differences cannot pass for a baseline. When the anchor is the centroid too, the offset is
    // zero and the inverse depth has no effect. The snap must come before the offset is taken.
    if (t.coincident_centers) r.center = centroid;
    r.anchor_offset = sub(t.anchor, r.center);
  }
  return t;
}

double Track::cost(const State& state, const Loss& loss) const {
  double total = 0.0;
  for (const Ray& r : rays) {
    const Vec3 v = add(state.direction, scale(state.inverse_depth, r.anchor_offset));
    const double v2 = dot(v, v);
    const double len = std::sqrt(v2);
    // A zero v has no direction to compare with the ray. An infinite cost makes refine refuse such
    // a trial, since it is never below a finite one.
    if (v2 == 0.0 || !std::isfinite(len)) return kInf;
    const Vec3 unit = scale(1.0 / len, v);
    total += loss_value(loss, row_dot(r.projected_weight, 0, unit));
    total += loss_value(loss, row_dot(r.projected_weight, 1, unit));
  }
  return total;
}

std::optional<NormalEquations> Track::normal_equations(const State& state, const Vec3& e1, const Vec3& e2,
                                                       const Loss& loss) const {
  NormalEquations ne;
  for (const Ray& r : rays) {
    const Vec3 v = add(state.direction, scale(state.inverse_depth, r.anchor_offset));
    const double v2 = dot(v, v);
    const double len = std::sqrt(v2);
    if (v2 == 0.0 || !std::isfinite(len)) return std::nullopt;
    const Vec3 vh = scale(1.0 / len, v);
    for (int k = 0; k < 2; ++k) {
      const auto& row = r.projected_weight[k];
      double res = row_dot(r.projected_weight, k, vh);
      // (I − v̂·v̂ᵀ)·row / |v|, then its components along e₁, e₂ and the anchor offset.
      const double rv = dot(row, vh);
      const Vec3 w = scale(1.0 / len, sub(row, scale(rv, vh)));
      Vec3 j{dot(w, e1), dot(w, e2), dot(w, r.anchor_offset)};
      if (loss.soft_l1_scale) {
        const double q = res / *loss.soft_l1_scale;
        const double kappa = 1.0 + q * q;
        // kappa must be taken from the residual before that is rescaled. The products j·jᵀ and
        // j·res then carry κ^(−3/2) and κ^(−1/2), the factors in the second and first derivatives
        // of soft-L1. With q² = 3, κ is 4 and they are 1/8 and 1/2.
        const double row_factor = std::pow(kappa, -0.75);
        j = scale(row_factor, j);
        res *= std::pow(kappa, 0.25);
      }
      // The factor 2 from differentiating r² is left out of both sums, so g is half the gradient.
      // It cancels in the solve, and refine puts it back when it predicts the change in cost.
      for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) ne.h[a][b] += j[a] * j[b];
        ne.g[a] += j[a] * res;
      }
    }
  }
  return ne;
}

std::pair<Vec3, double> Track::closed_form_bearing() const {
  Mat3 hb{};
  for (const Ray& r : rays) {
    const Mat3 g = gram(r.projected_weight);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) hb[i][j] += g[i][j];
  }
  // For a unit u the plain cost is uᵀ·hb·u, so its minimiser is the eigenvector of the smallest
  // eigenvalue. The loop below searches for that value and so does not depend on the order of the
  // eigenvalues.
  const SymmetricEigen3 eig = symmetric_eigen3(hb);
  int smallest = 0;
  for (int k = 1; k < 3; ++k)
    if (eig.values[k] < eig.values[smallest]) smallest = k;
  Vec3 u = eig.vectors[smallest];
  const double un = std::sqrt(dot(u, u));
  u = scale(1.0 / un, u);

  double orientation = 0.0;
  for (const Ray& r : rays) {
    const double f2 = dot(r.projected_weight[0], r.projected_weight[0]) +
                      dot(r.projected_weight[1], r.projected_weight[1]);
    orientation += f2 * dot(u, r.direction);
  }
  // u and −u have the same cost, so the sign is settled by a vote of the ray directions, each
  // weighted by its squared projected weight. A strongly weighted ray can therefore outvote
  // several weak ones.
  if (orientation < 0.0) u = scale(-1.0, u);

  double cost = 0.0;
  for (const Ray& r : rays) {
    const double a = row_dot(r.projected_weight, 0, u), b = row_dot(r.projected_weight, 1, u);
    cost += a * a + b * b;
  }
  return {u, cost};
}

std::optional<Vec3> Track::midpoint_in_front() const {
  // With one common centre, that centre itself solves the system below, which would say nothing
  // about depth.
  if (coincident_centers) return std::nullopt;
  Mat3 a{};
  Vec3 rhs{0.0, 0.0, 0.0};
  for (const Ray& r : rays) {
    const Mat3 g = gram(r.projected_weight);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) a[i][j] += g[i][j];
    rhs = add(rhs, track_math::mul(g, r.center));
  }
  // Cholesky factor L·Lᵀ = a, every pivot strictly positive.
  double l[3][3] = {};
  for (int j = 0; j < 3; ++j) {
    double diag = a[j][j];
    for (int k = 0; k < j; ++k) diag -= l[j][k] * l[j][k];
    // Parallel rays all map the same direction to zero, which leaves the matrix singular along it,
    // and a pivot then falls to zero up to rounding. The negated test refuses NaN as well.
    if (!(diag > 0.0)) return std::nullopt;
    l[j][j] = std::sqrt(diag);
    for (int i = j + 1; i < 3; ++i) {
      double s = a[i][j];
      for (int k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
      l[i][j] = s / l[j][j];
    }
  }
  Vec3 y{};
  for (int i = 0; i < 3; ++i) {
    double s = rhs[i];
    for (int k = 0; k < i; ++k) s -= l[i][k] * y[k];
    y[i] = s / l[i][i];
  }
  Vec3 x{};
  // Solves Lᵀ·x = y from the last row up; l[k][i] reads the transpose out of the lower factor.
  for (int i = 2; i >= 0; --i) {
    double s = y[i];
    for (int k = i + 1; k < 3; ++k) s -= l[k][i] * x[k];
    x[i] = s / l[i][i];
  }
  if (!track_math::finite(x) || !point_in_front(*this, x)) return std::nullopt;
  return x;
}

bool Track::in_front(const State& state) const {
  for (const Ray& r : rays) {
    // For ρ > 0 this is ρ·(X − c), so its sign along the ray is that of the point itself. No
    // division by ρ is needed, and the same test serves a bearing at ρ = 0.
    const Vec3 v = add(state.direction, scale(state.inverse_depth, r.anchor_offset));
    if (!(dot(v, r.direction) > 0.0)) return false;
  }
  return true;
}

}  // namespace orvane_core::reconstruction::triangulation::point_or_bearing
