/*
 * Fits the rotation, translation and optional uniform scale that carry source points onto target
 * points with the least squared error, then can refit on the points that match best. Points are
 * flat x, y, z triples, and point i of one span corresponds to point i of the other. The
 * closed-form fit does the work for both public entry points that return a transform.
 * estimate_alignment first fits all points, then in each further round measures every residual
 * under the current transform, keeps the smallest ones and fits those through fit_indexed.
 * Failures come back as message strings, and no state outlives a call.
 */
#include "orvane_core/analysis/alignment/least_squares.hpp"

#include <fmt/format.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "orvane_core_base/numeric/eigen_instances.hpp"

namespace orvane_core::analysis::alignment::least_squares {

using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

namespace {

bool finite3(const double* p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// The least turn that carries unit vector a onto unit vector b: the half turn about a, then the half turn
// about the bisector of a and b (about any perpendicular of a when b is −a).
Eigen::Matrix3d least_turn(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  // Both vectors must have unit length, or their sum does not bisect them. For a = x and b = y, h
  // is (1, 1, 0)/√2: the first half turn leaves a in place and the second swaps x and y, so a
  // lands on b.
  Eigen::Vector3d h = a + b;
  const double len = h.norm();
  // When b is nearly −a the sum almost cancels and its direction is mostly rounding noise, so it
  // cannot serve as an axis.
  if (len > 1e-12) {
    h /= len;
  } else {
    // The axis least aligned with a gives a well-conditioned perpendicular.
    Eigen::Index k = 0;
    // For a = (0.8, 0.6, 0) the smallest component is z, and a × z = (0.6, −0.8, 0).
    a.cwiseAbs().minCoeff(&k);
    h = a.cross(Eigen::Vector3d::Unit(k)).normalized();
  }
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  // The right factor acts first. Each factor is a rotation, so the product cannot be a reflection.
  return (2.0 * h * h.transpose() - I) * (2.0 * a * a.transpose() - I);
}

// The closed-form fit over m correspondences, the k-th of which is correspondence at(k).
template <class At>
std::expected<Se3Transform, std::string> fit(std::span<const double> source, std::span<const double> target,
                                             std::size_t m, At at, bool estimate_scale) {
  if (m == 0) return std::unexpected(std::string("Need at least 1 point"));
  const double inv_m = 1.0 / static_cast<double>(m);

  double ps[3] = {0, 0, 0}, qs[3] = {0, 0, 0};
  for (std::size_t k = 0; k < m; ++k) {
    // at(k) is not range-checked here; both spans must hold the full triple for every index it
    // gives.
    const double* p = &source[3 * at(k)];
    const double* q = &target[3 * at(k)];
    for (int a = 0; a < 3; ++a) {
      ps[a] += p[a];
      qs[a] += q[a];
    }
  }
  // A finite sum means every summand was finite; otherwise name the first point that is not.
  if (!finite3(ps) || !finite3(qs)) {
    // Messages carry at(k), the point's own index, not its position k in a subset. If no point is
    // to blame, the sum itself overflowed: two x values of 1e308 are finite but add up to
    // infinity.
    for (std::size_t k = 0; k < m; ++k) {
      if (!finite3(&source[3 * at(k)]))
        return std::unexpected(fmt::format("source point {} is not finite", at(k)));
      if (!finite3(&target[3 * at(k)]))
        return std::unexpected(fmt::format("target point {} is not finite", at(k)));
    }
    return std::unexpected(std::string("the coordinates are too large for a finite fit"));
  }
  const double pc[3] = {ps[0] * inv_m, ps[1] * inv_m, ps[2] * inv_m};
  const double qc[3] = {qs[0] * inv_m, qs[1] * inv_m, qs[2] * inv_m};

  // Rows follow the source and columns the target, so with H = U·Σ·Vᵀ the rotation from source to
  // target is V·Uᵀ. Swapping the two would give the inverse turn.
  double h[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  double spread = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    const double* p = &source[3 * at(k)];
    const double* q = &target[3 * at(k)];
    const double dp[3] = {p[0] - pc[0], p[1] - pc[1], p[2] - pc[2]};
    const double dq[3] = {q[0] - qc[0], q[1] - qc[1], q[2] - qc[2]};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) h[r][c] += dp[r] * dq[c];
    spread += dp[0] * dp[0] + dp[1] * dp[1] + dp[2] * dp[2];
  }
  Eigen::Matrix3d H;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) H(r, c) = h[r][c] * inv_m;
  const double den = spread * inv_m;
  // Finite sums do not rule this out: an offset of 1e200 from the mean is finite, but its square
  // is not.
  if (!H.allFinite() || !std::isfinite(den))
    return std::unexpected(std::string("the coordinates are too large for a finite fit"));

  // A power-of-two scale keeps the decomposition's arithmetic far from overflow and changes no bit of
  // its vectors; the rank test below compares ratios.
  const double largest = H.cwiseAbs().maxCoeff();
  int exponent = 0;
  // frexp writes largest as a fraction in [0.5, 1) times 2^exponent: 12 is 0.75·2⁴, so H is
  // divided by 16 and its largest entry becomes 0.75.
  if (largest > 0.0) std::frexp(largest, &exponent);
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(H * std::ldexp(1.0, -exponent),
                                              Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (!svd.computeU()) return std::unexpected(std::string("SVD failed to compute U"));
  if (!svd.computeV()) return std::unexpected(std::string("SVD failed to compute V^T"));
  const Eigen::Matrix3d U = svd.matrixU();
  const Eigen::Matrix3d V = svd.matrixV();
  const Eigen::Vector3d sigma = svd.singularValues();

  double sigma_max = 0.0;
  for (int k = 0; k < 3; ++k)
    if (!std::isnan(sigma(k))) sigma_max = std::max(sigma_max, sigma(k));
  // Singular values of 0.75, 0.3 and 1e-12 give rank 2, since the last ratio is about 1.3e-12. A
  // NaN fails the comparison and is not counted.
  int rank = 0;
  if (sigma_max > 0.0)
    for (int k = 0; k < 3; ++k)
      if (sigma(k) / sigma_max > 1e-10) ++rank;

  Eigen::Matrix3d R;
  // With rank one only the first pair of singular vectors is determined. V·Uᵀ would add an
  // arbitrary spin about the line, so the smallest turn is taken instead.
  if (rank == 1) {
    // Collinear sources fix only where their line goes.
    R = least_turn(U.col(0), V.col(0));
  } else {
    // Rank 0 says nothing about the rotation, and U·Uᵀ gives the identity up to rounding. A single
    // point ends here and is fitted by translation alone.
    const Eigen::Matrix3d& W = rank == 0 ? U : V;
    R = W * U.transpose();
    // A negative determinant is a reflection. Negating the direction of the smallest singular
    // value, which Eigen puts last, costs the least: for H = diag(3, 2, −1) the best rotation is
    // the identity with trace(R·H) = 4, where the reflection would reach 6.
    if (R.determinant() < 0.0) {
      const Eigen::Vector3d flip(1.0, 1.0, -1.0);
      R = W * flip.asDiagonal() * U.transpose();
    }
  }

  double s = 1.0;
  // den is the mean squared distance of the sources from their mean; at zero the scale stays 1. H
  // must be the unscaled matrix here, because den was not divided by the power of two.
  if (estimate_scale && den > 0.0) {
    // (1/m)·Σ (qᵢ − q̄)·R(pᵢ − p̄) is trace(R·H), which needs no third pass over the points.
    s = (R * H).trace() / den;
  }
  const Eigen::Vector3d pbar(pc[0], pc[1], pc[2]), qbar(qc[0], qc[1], qc[2]);
  // Needs the final s and R: this choice of t sends the source mean exactly onto the target mean,
  // apart from rounding.
  const Eigen::Vector3d t = qbar - s * (R * pbar);

  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = R(i, j);
  Se3Transform out;
  out.rotation = RotQuaternion::from_rotation_matrix(r);
  out.translation = {t(0), t(1), t(2)};
  out.scale = s;
  return out;
}

}  // namespace

// An empty index list returns the error for no points, and an index listed twice counts twice in
// the means and sums.
std::expected<Se3Transform, std::string> fit_indexed(std::span<const double> source,
                                                     std::span<const double> target,
                                                     std::span<const std::size_t> indexes,
                                                     bool estimate_scale) {
  return fit(
      source, target, indexes.size(), [&](std::size_t k) { return indexes[k]; }, estimate_scale);
}

// The length of out sets how many points are measured; source and target must hold at least three
// values for each.
void residuals_into(const Se3Transform& t, std::span<const double> source, std::span<const double> target,
                    std::span<double> out) {
  const Mat3 R = t.rotation.to_rotation_matrix();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double* p = &source[3 * i];
    const double* q = &target[3 * i];
    double sq = 0.0;
    for (int a = 0; a < 3; ++a) {
      const double v = t.scale * (R[a][0] * p[0] + R[a][1] * p[1] + R[a][2] * p[2]) + t.translation[a] - q[a];
      sq += v * v;
    }
    out[i] = std::sqrt(sq);
  }
}

std::expected<Se3Transform, std::string> estimate_alignment(std::span<const double> source,
                                                            std::span<const double> target,
                                                            std::size_t n_points,
                                                            const AlignmentOptions& options,
                                                            const orvane_progress::Progress& progress) {
  const std::size_t n = n_points;
  if (n == 0) return std::unexpected(std::string("Need at least 1 point"));
  // The division comes first because 3 * n could wrap around for a huge n and match a short span
  // by accident.
  if (n > source.size() / 3 || source.size() != 3 * n || target.size() != 3 * n)
    return std::unexpected(std::string("Point slice length does not match n_points * 3"));

  std::size_t keep = 1;
  // A NaN fraction keeps one point, as converting NaN to an integer is undefined. Otherwise n = 10
  // with 0.75 gives 7.5, rounded to 8, and a fraction of 0 still keeps one point.
  if (!std::isnan(options.keep_fraction)) {
    const double want = std::round(static_cast<double>(n) * std::clamp(options.keep_fraction, 0.0, 1.0));
    keep = std::clamp<std::size_t>(static_cast<std::size_t>(want), 1, n);
  }

  auto T = fit(
      source, target, n, [](std::size_t k) { return k; }, options.estimate_scale);
  if (!T) return T;
  std::vector<double> res;
  std::vector<std::size_t> order, kept;
  // rounds counts the fit above, so 0 and 1 both return it unchanged. Later rounds rank all n
  // points again, so a point dropped once can come back. Cancellation is checked once per round,
  // before its work starts.
  for (std::size_t round = 1; round < options.rounds; ++round) {
    if (progress.is_cancelled()) return std::unexpected(orvane_progress::Cancelled{}.message());
    res.resize(n);
    residuals_into(*T, source, target, res);
    order.resize(n);
    // The last sort left order permuted; it must start ascending again for ties to fall in index
    // order.
    std::iota(order.begin(), order.end(), std::size_t{0});
    // NaN residuals sort last; equal residuals keep index order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      // A plain < would treat NaN as equal to every number, which is not a valid ordering for a
      // sort.
      const bool na = std::isnan(res[a]), nb = std::isnan(res[b]);
      if (na || nb) return !na && nb;
      return res[a] < res[b];
    });
    kept.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep));
    // Summing in index order makes the result depend on which points were kept, not on their
    // ranking. With keep equal to n the fit repeats the first one exactly.
    std::sort(kept.begin(), kept.end());
    T = fit_indexed(source, target, kept, options.estimate_scale);
    if (!T) return T;
  }
  return T;
}

}  // namespace orvane_core::analysis::alignment::least_squares
