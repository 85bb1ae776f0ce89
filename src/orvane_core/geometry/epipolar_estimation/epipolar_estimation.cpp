/*
 * Fits the fundamental matrix F of two views, with x2ᵀ·F·x1 = 0, to point pairs and derives a
 * focal length from a given F. Both solvers first move each point set into its own centred, scaled
 * frame, take small eigenvectors of the 9×9 normal matrix there and map the result back to pixels.
 * The robust estimate feeds samples to the seven-point solver, refits on inliers with the
 * eight-point one and scores by Sampson distance. Degenerate or non-finite input ends in an empty
 * result rather than an error. The vectorised distance sums match the scalar ones bit for bit, so
 * the frames do not depend on the processor.
 */
#include "orvane_core/geometry/epipolar_estimation/epipolar_estimation.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "orvane_core/geometry/cubic_polish.hpp"
#include "orvane_core/geometry/eigen_mat3.hpp"
#include "orvane_core/geometry/focal_vote/prof.hpp"
#include "orvane_core/geometry/ransac/lo_ransac.hpp"
#include "orvane_core_base/geometry/primitives/polynomial.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"
#include "orvane_core_base/numeric/hypot.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::geometry::epipolar_estimation {

namespace {

using Eigen9 = Eigen::Matrix<double, 9, 9>;

Eigen::Matrix3d em(const Mat3& m) { return to_eigen(m); }
Mat3 am(const Eigen::Matrix3d& m) { return from_eigen(m); }

bool finite_points(std::span<const Point2> p) {
  for (const Point2& q : p)
    if (!std::isfinite(q[0]) || !std::isfinite(q[1])) return false;
  return true;
}

// Sums rowᵀ·row over the pairs, where row times the nine entries of F in row-major order is
// x2ᵀ·F·x1. For a = (2, 3) and b = (5, 7) the row is 10, 15, 5, 14, 21, 7, 2, 3, 1. Eigenvectors
// with eigenvalues near zero are therefore the matrices that fit the pairs. Surplus points of the
// longer set are ignored.
Eigen9 normal_matrix(std::span<const Point2> a, std::span<const Point2> b) {
  Eigen9 m = Eigen9::Zero();
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a[i][0], y = a[i][1], xp = b[i][0], yp = b[i][1];
    const double row[9] = {xp * x, xp * y, xp, yp * x, yp * y, yp, x, y, 1.0};
    for (int r = 0; r < 9; ++r)
      for (int c = 0; c < 9; ++c) m(r, c) += row[r] * row[c];
  }
  return m;
}

// Eigen's ascending order (its eigenvalues are never NaN for finite input, so it is the total order).
std::optional<Eigen::SelfAdjointEigenSolver<Eigen9>> eigen(const Eigen9& m) {
  if (!m.allFinite()) return std::nullopt;
  Eigen::SelfAdjointEigenSolver<Eigen9> solver(m);
  if (solver.info() != Eigen::Success) return std::nullopt;
  return solver;
}

// Fills row by row, the order in which normal_matrix lays out its nine coefficients; a column-wise
// fill would yield the transpose and swap the two views.
Eigen::Matrix3d as_matrix(const Eigen::Matrix<double, 9, 1>& v) {
  Eigen::Matrix3d r;
  r << v(0), v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8);
  return r;
}

// F is defined only up to scale, so this picks unit norm; the sign stays as it came. The negated
// comparison also turns away a NaN norm.
std::optional<Mat3> unit_frobenius(const Eigen::Matrix3d& f) {
  const double norm = f.norm();
  if (!(norm >= 1e-300) || !std::isfinite(norm)) return std::nullopt;
  const Eigen::Matrix3d g = f / norm;
  if (!g.allFinite()) return std::nullopt;
  return am(g);
}

// Squared first-order distance of a pair to the epipolar constraint, in the squared unit of the
// points. l2 is F·x1, the epipolar line in the second image, and l1 is Fᵀ·x2, the line in the
// first.
double sampson(const Mat3& f, const Point2& a, const Point2& b) {
  const double x1[3] = {a[0], a[1], 1.0};
  const double x2[3] = {b[0], b[1], 1.0};
  double l2[3], l1[3];
  for (int r = 0; r < 3; ++r) {
    const auto& row = f[static_cast<std::size_t>(r)];
    l2[r] = row[0] * x1[0] + row[1] * x1[1] + row[2] * x1[2];
    l1[r] = f[0][static_cast<std::size_t>(r)] * x2[0] + f[1][static_cast<std::size_t>(r)] * x2[1] +
            f[2][static_cast<std::size_t>(r)] * x2[2];
  }
  const double den = l2[0] * l2[0] + l2[1] * l2[1] + l1[0] * l1[0] + l1[1] * l1[1];
  // Without any line gradient the quotient would be 0/0 or meaningless; infinity makes the pair an
  // outlier under every finite bound.
  if (den <= 1e-300) return INFINITY;
  const double e = x2[0] * l2[0] + x2[1] * l2[1] + x2[2] * l2[2];
  return e * e / den;
}

// Σ |p − c| in point order from `first` on.
double distance_sum(std::span<const Point2> points, double cx, double cy, std::size_t first) {
  double sum = 0.0;
  for (std::size_t i = first; i < points.size(); ++i)
    sum += orvane_core_base::numeric::hypot(points[i][0] - cx, points[i][1] - cy);
  return sum;
}

#pragma GCC push_options
#pragma GCC target("avx2")

// The same sum with the distances taken four at a time; they are added one by one in point order, so
// the bits are the scalar loop's.
double distance_sum_avx2(std::span<const Point2> points, double cx, double cy) {
  // The function is built with AVX2 instructions whatever the build's baseline, so it may be
  // called only after cpu_has_avx2() has said yes.
  const std::size_t n = points.size();
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d vcx = _mm256_set1_pd(cx), vcy = _mm256_set1_pd(cy);
  double sum = 0.0;
  std::size_t i = 0;
  alignas(32) double d[4];
  for (; i + 4 <= n; i += 4) {
    const __m256d px = _mm256_setr_pd(points[i][0], points[i + 1][0], points[i + 2][0], points[i + 3][0]);
    const __m256d py = _mm256_setr_pd(points[i][1], points[i + 1][1], points[i + 2][1], points[i + 3][1]);
    // When hypot4 returns false, all four distances are taken again by the scalar hypot, so d is
    // complete either way.
    if (!orvane_core_base::numeric::hypot4(_mm256_sub_pd(px, vcx), _mm256_sub_pd(py, vcy), sign, d)) {
      for (std::size_t k = 0; k < 4; ++k)
        d[k] = orvane_core_base::numeric::hypot(points[i + k][0] - cx, points[i + k][1] - cy);
    }
    // Adding the lanes as a vector would change the rounding order and with it the last bits of
    // the sum.
    sum += d[0];
    sum += d[1];
    sum += d[2];
    sum += d[3];
  }
  for (; i < n; ++i) sum += orvane_core_base::numeric::hypot(points[i][0] - cx, points[i][1] - cy);
  return sum;
}

// Two such sums side by side, each added in its own point order; a and b have the same length.
void distance_sums_avx2(std::span<const Point2> a, double ax, double ay, std::span<const Point2> b, double bx,
                        double by, double& sum_a, double& sum_b) {
  const std::size_t n = a.size();
  const __m256d sign = _mm256_set1_pd(-0.0);
  double sa = 0.0, sb = 0.0;
  std::size_t i = 0;
  alignas(32) double da[4], db[4];
  // Captures i by reference, so each call works on the current group of four.
  auto lanes = [&](std::span<const Point2> p, double cx, double cy, double* d) {
    // Two loads of four interleaved points, split into their x and y lanes.
    const __m256d lo = _mm256_loadu_pd(p[i].data()), hi = _mm256_loadu_pd(p[i + 2].data());
    // lo holds x0 y0 x1 y1 and hi holds x2 y2 x3 y3. Unpacking gives x0 x2 x1 x3, and 0xD8 swaps
    // the middle two lanes back into point order, which the ordered additions below rely on. The
    // loads need Point2 to be two adjacent doubles without padding.
    const __m256d px = _mm256_permute4x64_pd(_mm256_unpacklo_pd(lo, hi), 0xD8);
    const __m256d py = _mm256_permute4x64_pd(_mm256_unpackhi_pd(lo, hi), 0xD8);
    if (!orvane_core_base::numeric::hypot4(_mm256_sub_pd(px, _mm256_set1_pd(cx)),
                                            _mm256_sub_pd(py, _mm256_set1_pd(cy)), sign, d)) {
      for (std::size_t k = 0; k < 4; ++k) d[k] = orvane_core_base::numeric::hypot(p[i + k][0] - cx, p[i + k][1] - cy);
    }
  };
  for (; i + 4 <= n; i += 4) {
    lanes(a, ax, ay, da);
    lanes(b, bx, by, db);
    sa += da[0];
    sb += db[0];
    sa += da[1];
    sb += db[1];
    sa += da[2];
    sb += db[2];
    sa += da[3];
    sb += db[3];
  }
  for (; i < n; ++i) {
    sa += orvane_core_base::numeric::hypot(a[i][0] - ax, a[i][1] - ay);
    sb += orvane_core_base::numeric::hypot(b[i][0] - bx, b[i][1] - by);
  }
  sum_a = sa;
  sum_b = sb;
}

#pragma GCC pop_options

// The frame of one set of n points from its centroid and its distance sum.
std::optional<HartleyFrame> frame_from(std::size_t n, double cx, double cy, double mean) {
  // The argument arrives as the sum of distances and becomes the mean only here. Coincident points
  // give a mean of 0 and are refused, as is the NaN of 0/0 for an empty set.
  mean /= static_cast<double>(n);
  if (!(mean >= 1e-12)) return std::nullopt;
  // Scales the mean distance from the centroid to √2. With centroid (500, 400) and mean 200, s is
  // about 0.00707 and the transform's last column is about (−3.54, −2.83, 1).
  const double s = 1.4142135623730951 / mean;
  return HartleyFrame{cx, cy, s, {{{s, 0.0, -s * cx}, {0.0, s, -s * cy}, {0.0, 0.0, 1.0}}}};
}

}  // namespace

namespace {

std::optional<HartleyFrame> frame_of(std::span<const Point2> points) {
  if (points.empty()) return std::nullopt;
  double cx = 0.0, cy = 0.0;
  for (const Point2& p : points) cx += p[0], cy += p[1];
  const double n = static_cast<double>(points.size());
  cx /= n;
  cy /= n;
  const double sum = orvane_core_base::numeric::simd::cpu_has_avx2() ? distance_sum_avx2(points, cx, cy)
                                                                     : distance_sum(points, cx, cy, 0);
  return frame_from(points.size(), cx, cy, sum);
}

// The normalised points of a set in its frame.
Normalized normalized_in(std::span<const Point2> points, const HartleyFrame& f) {
  Normalized out;
  out.points.resize(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    out.points[i] = {(points[i][0] - f.cx) * f.s, (points[i][1] - f.cy) * f.s};
  out.transform = f.transform;
  return out;
}

}  // namespace

std::optional<Normalized> hartley_normalize(std::span<const Point2> points) {
  const auto f = frame_of(points);
  if (!f) return std::nullopt;
  return normalized_in(points, *f);
}

// The AVX2 path takes its length from a alone, so b must have as many points.
void paired_distance_sums(std::span<const Point2> a, double ax, double ay, std::span<const Point2> b, double bx,
                          double by, double& sum_a, double& sum_b) {
  if (orvane_core_base::numeric::simd::cpu_has_avx2()) {
    distance_sums_avx2(a, ax, ay, b, bx, by, sum_a, sum_b);
  } else {
    sum_a = distance_sum(a, ax, ay, 0);
    sum_b = distance_sum(b, bx, by, 0);
  }
}

namespace {

// Centroids and distance sums of two sets of one length, side by side: {ax, ay, sum_a, bx, by, sum_b}.
std::array<double, 6> paired_sums(std::span<const Point2> points1, std::span<const Point2> points2) {
  // Both the loop bound and the divisor come from points1; the caller has already ruled out empty
  // sets and unequal lengths.
  double ax = 0.0, ay = 0.0, bx = 0.0, by = 0.0;
  for (std::size_t i = 0; i < points1.size(); ++i) {
    ax += points1[i][0], ay += points1[i][1];
    bx += points2[i][0], by += points2[i][1];
  }
  const double n = static_cast<double>(points1.size());
  ax /= n, ay /= n, bx /= n, by /= n;
  double sa = 0.0, sb = 0.0;
  paired_distance_sums(points1, ax, ay, points2, bx, by, sa, sb);
  return {ax, ay, sa, bx, by, sb};
}

}  // namespace

std::array<std::optional<HartleyFrame>, 2> hartley_frames_pair(std::span<const Point2> points1,
                                                              std::span<const Point2> points2) {
  // Unequal or empty sets cannot share one loop, so each gets its own frame; an empty one yields
  // nullopt without spoiling the other.
  if (points1.size() != points2.size() || points1.empty()) return {frame_of(points1), frame_of(points2)};
  const auto c = paired_sums(points1, points2);
  return {frame_from(points1.size(), c[0], c[1], c[2]), frame_from(points2.size(), c[3], c[4], c[5])};
}

// For callers that already hold the sums: distance_sum must be taken about this same (cx, cy), as
// the plain total and not the mean.
std::optional<HartleyFrame> hartley_frame_from_sums(std::size_t n, double cx, double cy, double distance_sum) {
  return frame_from(n, cx, cy, distance_sum);
}

std::array<std::optional<Normalized>, 2> hartley_normalize_pair(std::span<const Point2> points1,
                                                               std::span<const Point2> points2) {
  const auto f = hartley_frames_pair(points1, points2);
  std::array<std::optional<Normalized>, 2> out;
  if (f[0]) out[0] = normalized_in(points1, *f[0]);
  if (f[1]) out[1] = normalized_in(points2, *f[1]);
  return out;
}

// Works on the points as given, without normalising them, and also returns the number of pairs
// that went in.
std::pair<Matrix9, std::size_t> design_normal_matrix(std::span<const Point2> points1,
                                                     std::span<const Point2> points2) {
  const Eigen9 m = normal_matrix(points1, points2);
  Matrix9 out;
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 9; ++c) out[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = m(r, c);
  return {out, std::min(points1.size(), points2.size())};
}

std::vector<Mat3> fundamental_7pt(std::span<const Point2> points1, std::span<const Point2> points2) {
  std::vector<Mat3> out;
  if (points1.size() != 7 || points2.size() != 7) return out;
  if (!finite_points(points1) || !finite_points(points2)) return out;
  const auto [n1, n2] = hartley_normalize_pair(points1, points2);
  if (!n1 || !n2) return out;
  const auto solver = eigen(normal_matrix(n1->points, n2->points));
  if (!solver) return out;
  const auto& values = solver->eigenvalues();
  // Seven pairs leave a two-dimensional null space, so the third smallest eigenvalue must stand
  // clear of zero. If it does not, the pairs are dependent and the two eigenvectors below would
  // not span all solutions.
  if (!(values(8) > 0.0) || !(values(2) > 1e-9 * values(8))) return out;
  const Eigen::Matrix3d f1 = as_matrix(solver->eigenvectors().col(0));
  const Eigen::Matrix3d f2 = as_matrix(solver->eigenvectors().col(1));
  // det(α·F1 + (1 − α)·F2) = det(F2 + α·(F1 − F2)).
  const auto c = detail::det_pencil(f2, f1 - f2);
  const Eigen::Matrix3d t1 = em(n1->transform), t2 = em(n2->transform);
  // A fundamental matrix is singular, so each real root of the determinant cubic gives one
  // candidate, at most three in all.
  for (double root : orvane_core_base::geometry::solve_cubic(c[0], c[1], c[2], c[3])) {
    const double alpha = detail::polish_cubic_root(c, root);
    const Eigen::Matrix3d fhat = alpha * f1 + (1.0 - alpha) * f2;
    // Since x̂ = T·x in each view, x̂2ᵀ·F̂·x̂1 equals x2ᵀ·(T2ᵀ·F̂·T1)·x1. A root whose matrix
    // cannot be scaled is dropped and the others are kept.
    if (auto f = unit_frobenius(t2.transpose() * fhat * t1)) out.push_back(*f);
  }
  return out;
}

std::optional<Mat3> enforce_rank2(const Mat3& f) {
  const Eigen::Matrix3d m = em(f);
  if (!m.allFinite()) return std::nullopt;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Vector3d s = svd.singularValues();
  // Singular values come in descending order, so (3, 2, 0.1) becomes (3, 2, 0), the closest rank-2
  // matrix in the Frobenius norm. The result is not rescaled.
  s(2) = 0.0;
  return am(svd.matrixU() * s.asDiagonal() * svd.matrixV().transpose());
}

std::optional<Mat3> fundamental_8pt(std::span<const Point2> points1, std::span<const Point2> points2) {
  if (points1.size() < 8 || points1.size() != points2.size()) return std::nullopt;
  if (!finite_points(points1) || !finite_points(points2)) return std::nullopt;
  const auto [n1, n2] = hartley_normalize_pair(points1, points2);
  if (!n1 || !n2) return std::nullopt;
  const auto solver = eigen(normal_matrix(n1->points, n2->points));
  if (!solver) return std::nullopt;
  const auto& values = solver->eigenvalues();
  // Eight or more pairs must fix a single null direction, so here the second smallest eigenvalue
  // is tested, where the seven-point solver tests the third.
  if (!(values(8) > 0.0) || !(values(1) > 1e-9 * values(8))) return std::nullopt;
  // Rank 2 is enforced in the normalised frames, where the entries are of comparable size; the
  // invertible transforms applied afterwards keep the rank.
  const auto rank2 = enforce_rank2(am(as_matrix(solver->eigenvectors().col(0))));
  if (!rank2) return std::nullopt;
  return unit_frobenius(em(n2->transform).transpose() * em(*rank2) * em(n1->transform));
}

// Overwrites one mask entry per pair and returns the inlier count. points2 and mask must be at
// least as long as points1, and max_error_sq is already squared.
std::size_t score_f(std::span<const Point2> points1, std::span<const Point2> points2, const Mat3& f,
                    double max_error_sq, std::span<std::uint8_t> mask) {
  return focal_vote::prof::SCORE_F.time([&] {
    std::size_t count = 0;
    for (std::size_t i = 0; i < points1.size(); ++i) {
      // The bound itself counts as an inlier, while an infinite or NaN distance compares false and
      // becomes an outlier.
      const bool in = sampson(f, points1[i], points2[i]) <= max_error_sq;
      mask[i] = in ? 1 : 0;
      count += in ? 1 : 0;
    }
    return count;
  });
}

std::optional<FundamentalEstimate> estimate_fundamental(std::span<const Point2> points1,
                                                        std::span<const Point2> points2,
                                                        const FundamentalOptions& options) {
  const std::size_t n = points1.size();
  if (points2.size() != n || n < 7) return std::nullopt;
  const double bound_sq = options.max_error_px * options.max_error_px;
  ransac::LoRansacSettings settings{7, 8, options.confidence, options.seed, options.max_iterations,
                                    options.local_optimization};
  // Both solve and refit write into these buffers, so the two must not run at the same time.
  std::vector<Point2> a, b;
  auto solve = [&](std::span<const std::size_t> sample, std::vector<Mat3>& out) {
    ransac::gather_pairs(points1, points2, sample, a, b);
    out = fundamental_7pt(a, b);
  };
  auto score = [&](const Mat3& f, std::span<std::uint8_t> mask) {
    return score_f(points1, points2, f, bound_sq, mask);
  };
  auto refit = [&](const Mat3&, std::span<const std::size_t> inliers) {
    ransac::gather_pairs(points1, points2, inliers, a, b);
    return fundamental_8pt(a, b);
  };
  auto best = ransac::lo_ransac<Mat3>(n, settings, solve, score, refit);
  if (!best) return std::nullopt;
  // A seven-point model is singular only up to rounding, so rank 2 is imposed once more; should
  // that be refused, the model is kept as it is.
  Mat3 f = enforce_rank2(best->model).value_or(best->model);
  const double norm = em(f).norm();
  if (norm > 1e-300) f = am(em(f) / norm);
  // The matrix may have changed since its mask was made. Scoring again makes the returned mask,
  // and the count held against min_inliers, belong to the returned matrix.
  const std::size_t count = score_f(points1, points2, f, bound_sq, best->mask);
  if (count < options.min_inliers) return std::nullopt;
  return FundamentalEstimate{f, std::move(best->mask), best->iterations};
}

// Bougnoux's formula for the first view's focal length. The principal points must be in the same
// pixel coordinates as F, and square pixels without skew are assumed.
std::optional<double> focal_from_fundamental(const Mat3& f_in, const Point2& principal_point1,
                                             const Point2& principal_point2) {
  Eigen::Matrix3d f = em(f_in);
  if (!f.allFinite()) return std::nullopt;
  const double norm = f.norm();
  if (!(norm >= 1e-12)) return std::nullopt;
  // Numerator and denominator are both quadratic in F, so scaling leaves the focal unchanged but
  // gives the threshold on den a fixed meaning.
  f /= norm;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(f, Eigen::ComputeFullU | Eigen::ComputeFullV);
  // The left singular vector of the smallest singular value solves Fᵀ·e2 = 0, making it the
  // epipole in the second image. Its arbitrary sign cancels, as w enters both numerator and
  // denominator.
  const Eigen::Vector3d e2 = svd.matrixU().col(2);
  const Eigen::Vector3d p1{principal_point1[0], principal_point1[1], 1.0};
  const Eigen::Vector3d p2{principal_point2[0], principal_point2[1], 1.0};
  const Eigen::Matrix3d i_tilde = Eigen::Vector3d(1.0, 1.0, 0.0).asDiagonal();
  // p2ᵀ·[e2]×·v equals (p2 × e2)·v, so one cross product replaces the skew matrix in both terms.
  const Eigen::Vector3d w = p2.cross(e2);
  const double den = w.dot(i_tilde * f * i_tilde * f.transpose() * p2);
  // Some motions do not determine the focal. For a pure translation (tx, ty, tz) with both
  // principal points at (0, 0), w is proportional to (−ty, tx, 0) and the vector it meets to
  // (tx·tz, ty·tz, 0), so den cancels to zero.
  if (!(std::fabs(den) >= 1e-12)) return std::nullopt;
  const double f2 = -(w.dot(i_tilde * f * p1)) * (p2.dot(f * p1)) / den;
  // Noise can push the squared focal to zero or below, where no real focal exists.
  if (!(f2 > 0.0) || !std::isfinite(f2)) return std::nullopt;
  return std::sqrt(f2);
}

}  // namespace orvane_core::geometry::epipolar_estimation
