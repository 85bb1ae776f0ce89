/*
 * Estimates one baseline direction per edge from paired rays, with edges solved in parallel and
 * independently. For an edge, rows with enough parallax become unit normals; a null-space solve
 * and a residual ranking then alternate for the requested rounds, and a last solve fixes the axis.
 * That axis has no sign of its own, so the rows vote on it before the statistics are filled in.
 * The public entry point validates the shapes before any edge runs and turns a cancellation into
 * an error once the loop has finished.
 */
#include "orvane_core/geometry/baseline_direction/baseline_direction.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <Eigen/Core>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::geometry::baseline_direction {

namespace {

using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::numeric::median_in_place;

constexpr double kDeg = 57.29577951308232;
constexpr double kInf = std::numeric_limits<double>::infinity();

struct NullDirection {
  Vec3 direction;
  double condition;
};

// The right singular vector of the smallest singular value of the stacked normals of `subset`.
std::optional<NullDirection> null_space(const std::vector<Vec3>& normals,
                                        std::span<const std::size_t> subset) {
  Eigen::MatrixX3d a(static_cast<Eigen::Index>(subset.size()), 3);
  for (std::size_t r = 0; r < subset.size(); ++r)
    for (int c = 0; c < 3; ++c)
      a(static_cast<Eigen::Index>(r), c) = normals[subset[r]][static_cast<std::size_t>(c)];
  // A non-finite matrix has no decomposition worth reading; answer absent instead of iterating on it.
  if (!a.allFinite()) return std::nullopt;
  // The full V is requested because a matrix with fewer than three rows would otherwise yield
  // fewer than three columns, and the null vector is read from column 2.
  Eigen::JacobiSVD<Eigen::MatrixX3d> svd(a, Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success || svd.matrixV().cols() < 3) return std::nullopt;
  const Eigen::VectorXd s = svd.singularValues();
  if (s.size() == 0) return std::nullopt;
  Eigen::Index best = 0;
  for (Eigen::Index k = 1; k < s.size(); ++k)
    if (s(k) < s(best)) best = k;
  // With fewer rows than 3 the missing singular values are 0 and their vectors span the rest.
  Eigen::Vector3d v;
  if (s.size() < 3) {
    v = svd.matrixV().col(2);
  } else {
    v = svd.matrixV().col(best);
  }
  const double len = v.norm();
  if (!(len > 0.0) || !std::isfinite(len)) return std::nullopt;
  v /= len;
  std::vector<double> sorted(s.data(), s.data() + s.size());
  std::sort(sorted.begin(), sorted.end());
  // Singular values 4, 2 and 0.01 give 2 / 0.01 = 200. A ratio near 1 means two directions fit
  // almost equally well, so the baseline is poorly determined.
  const double condition = (sorted.size() >= 2 && sorted[0] > 0.0) ? sorted[1] / sorted[0] : kInf;
  return NullDirection{{v(0), v(1), v(2)}, condition};
}

// Indices of the `keep` smallest residuals (NaN and ties to the lower index), ascending.
std::vector<std::size_t> best_rows(std::span<const double> residuals, std::size_t keep) {
  std::vector<std::size_t> order(residuals.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return residuals[a] < residuals[b]; });
  order.resize(std::min(keep, order.size()));
  // Back in row order, the same chosen set always builds the same matrix, whatever its residual
  // ranking was.
  std::sort(order.begin(), order.end());
  return order;
}

std::optional<BaselineDirection> solve_edge(std::span<const double> rays_i, std::span<const double> rays_j,
                                            std::size_t begin, std::size_t end,
                                            const BaselineDirectionOptions& options,
                                            const orvane_progress::Progress& progress) {
  std::vector<Vec3> normals, as, bs;
  std::vector<double> thetas;
  // NaN marks that no row has been measured yet; the isnan test below lets the first measurable
  // row replace it.
  double max_theta = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t r = begin; r < end; ++r) {
    const Vec3 a{rays_i[3 * r], rays_i[3 * r + 1], rays_i[3 * r + 2]};
    const Vec3 b{rays_j[3 * r], rays_j[3 * r + 1], rays_j[3 * r + 2]};
    const Vec3 n = cross(a, b);
    const double s = std::sqrt(dot(n, n));
    // Rays whose products overflow give a normal of 0 / inf and no sign vote: such a row has no
    // parallax to measure, so it neither clears the bound nor counts towards the largest parallax.
    const bool measurable = std::isfinite(s) && std::isfinite(dot(a, a) * dot(b, b));
    // For unit rays |r_i × r_j| is the sine of the angle between them. Rounding may lift it
    // slightly above 1, where asin gives NaN, so it is capped; the result lies between 0 and π/2.
    const double theta = measurable ? std::asin(std::min(s, 1.0)) : std::numeric_limits<double>::quiet_NaN();
    if (!std::isnan(theta) && (std::isnan(max_theta) || theta > max_theta)) max_theta = theta;
    // A comparison with NaN is false, so unmeasurable rows fall out here, as does every row when
    // tol_rad itself is NaN.
    if (theta > options.tol_rad) {
      // Dividing by the sine gives rows equal weight in the solve whatever their parallax. The
      // four lists grow together, so index k means the same row in each.
      normals.push_back({n[0] / s, n[1] / s, n[2] / s});
      as.push_back(a);
      bs.push_back(b);
      thetas.push_back(theta);
    }
  }
  const std::size_t n_used = normals.size();
  if (n_used < 3) return std::nullopt;
  const std::size_t keep = keep_count(options.keep_fraction, n_used);

  std::vector<std::size_t> subset(n_used);
  std::iota(subset.begin(), subset.end(), std::size_t{0});
  std::vector<double> residuals(n_used);
  for (std::size_t round = 0; round < options.rounds; ++round) {
    // The caller sees the flag after the loop and drops every edge.
    if (progress.is_cancelled()) return std::nullopt;
    const auto solved = null_space(normals, subset);
    if (!solved) return std::nullopt;
    // Residuals cover all cleared rows, not just the current subset, so a row trimmed in one round
    // can return in the next. The absolute value is needed because normals and direction have
    // arbitrary signs.
    for (std::size_t k = 0; k < n_used; ++k) residuals[k] = std::abs(dot(normals[k], solved->direction));
    subset = best_rows(residuals, keep);
  }
  // The last round changed the subset after its solve, so the direction has to be fitted once
  // more. With zero rounds this is the only solve and uses every cleared row.
  const auto final_solve = null_space(normals, subset);
  if (!final_solve) return std::nullopt;
  Vec3 d = final_solve->direction;

  // Closest approach of the two rays to a baseline ±d: a row votes for the sign that puts its point in
  // front of both cameras.
  std::size_t plus = 0, minus = 0;
  for (std::size_t k = 0; k < n_used; ++k) {
    const Vec3& a = as[k];
    const Vec3& b = bs[k];
    const double aa = dot(a, a), bb = dot(b, b), ab = dot(a, b);
    const double den = aa * bb - ab * ab;
    for (int sign = 0; sign < 2; ++sign) {
      const Vec3 t = sign == 0 ? d : Vec3{-d[0], -d[1], -d[2]};
      const double ad = dot(a, t), bd = dot(b, t);
      // Least-squares solution of lambda·a − mu·b = t. With a = (1, 0, 2), b = (0, 0, 2), t = (1,
      // 0, 0): aa = 5, bb = 4, ab = 4, ad = 1, bd = 0, den = 4, so lambda = mu = 1 and the rays
      // meet in front of both centres.
      const double lambda = (bb * ad - ab * bd) / den;
      const double mu = (ab * ad - aa * bd) / den;
      // Negating t negates both depths, so a row supports at most one sign; a row whose depths
      // differ in sign supports neither.
      if (lambda > 0.0 && mu > 0.0) ++(sign == 0 ? plus : minus);
    }
  }
  // A tie, including no votes at all, keeps the sign the solver returned.
  if (minus > plus) d = {-d[0], -d[1], -d[2]};
  const std::size_t won = std::max(plus, minus);
  const std::size_t total = plus + minus;

  BaselineDirection out;
  out.direction = d;
  out.n_rows = end - begin;
  out.n_used = n_used;
  out.condition = final_solve->condition;
  // Without any vote this is 0 / 1 = 0 instead of a division by zero.
  out.cheiral_fraction = static_cast<double>(won) / static_cast<double>(total == 0 ? 1 : total);
  // The buffer still holds the last round's values, measured against an earlier direction, or
  // zeros if no round ran.
  for (std::size_t k = 0; k < n_used; ++k) residuals[k] = std::abs(dot(normals[k], d));
  out.residual_median_rad = median_in_place(residuals);
  for (double& t : thetas) t *= kDeg;
  out.parallax_median_deg = median_in_place(thetas);
  out.parallax_max_deg = max_theta * kDeg;
  return out;
}

}  // namespace

std::size_t keep_count(double keep_fraction, std::size_t n_used) {
  const double product = keep_fraction * static_cast<double>(n_used);
  std::size_t r = 3;
  // A NaN product skips the conversion and leaves r at 3.
  if (!std::isnan(product)) {
    const double rounded = std::nearbyint(product);  // the default rounding mode: ties to even
    if (rounded <= 0.0) {
      r = 0;
    } else if (rounded >= 18446744073709551616.0) {
      // The bound is 2^64; converting a double that large to a 64-bit integer is undefined, so it
      // is caught before the cast.
      r = std::numeric_limits<std::size_t>::max();
    } else {
      r = static_cast<std::size_t>(rounded);
    }
  }
  // The outer min wins over the floor of three: n_used = 2 returns 2.
  return std::min(n_used, std::max<std::size_t>(3, r));
}

std::expected<BaselineDirections, orvane_progress::Cancelled> baseline_directions(
    std::span<const double> rays_i, std::span<const double> rays_j, std::span<const std::uint64_t> offsets,
    const BaselineDirectionOptions& options, const orvane_progress::Progress& progress) {
  if (rays_i.size() != rays_j.size()) {
    const std::string m =
        fmt::format("rays_i and rays_j length mismatch (left: {}, right: {})", rays_i.size(), rays_j.size());
    orvane::contract_violation(m.c_str());
  }
  ORVANE_CHECK(rays_i.size() % 3 == 0, "rays must be three components per row");
  const std::size_t n_rows = rays_i.size() / 3;
  // Together with the check on the last offset, this bounds every offset by the row count, which
  // the unchecked indexing in solve_edge depends on.
  for (std::size_t e = 1; e < offsets.size(); ++e)
    ORVANE_CHECK(offsets[e] >= offsets[e - 1], "offsets must be non-decreasing");
  if (!offsets.empty()) ORVANE_CHECK(offsets.back() <= n_rows, "offsets exceed the number of rows");

  // Testing the size first keeps an empty list from wrapping 0 − 1 to a huge count.
  const std::size_t n_edge = offsets.size() < 2 ? 0 : offsets.size() - 1;
  std::vector<std::optional<BaselineDirection>> out(n_edge);
  // Each edge writes only its own preallocated slot, so no lock is needed and scheduling cannot
  // change the order.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_edge),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t e = r.begin(); e != r.end(); ++e)
                        out[e] = solve_edge(rays_i, rays_j, static_cast<std::size_t>(offsets[e]),
                                            static_cast<std::size_t>(offsets[e + 1]), options, progress);
                    });
  // An edge abandoned by cancellation is absent just like an unsolvable one, so the flag has to be
  // checked here before the results can be returned.
  if (auto stop = progress.check_cancel(); !stop) return std::unexpected(stop.error());
  return out;
}

}  // namespace orvane_core::geometry::baseline_direction
