/*
 * Fits 3×3 matrices to pairs of rays and draws the random index samples such fits can start from.
 * For the epipolar fit, each pair becomes a row of nine products, the chosen rows are summed into
 * a 9×9 matrix, and its weakest eigenvector is the answer; the rotation fit works on the rays
 * directly through an SVD. Broken preconditions fail a check, while degenerate or non-finite data
 * gives an empty result.
 */
#include "orvane_core/geometry/focal_vote/column_scan/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Dense>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::geometry::focal_vote::column_scan {

namespace {

using Matrix9 = Eigen::Matrix<double, 9, 9>;

// Adds r·rᵀ, so the system to solve stays 9×9 however many rows go in. The caller must start from
// a zero matrix.
void accumulate(Matrix9& m, const Row9& r) {
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) m(i, j) += r[static_cast<std::size_t>(i)] * r[static_cast<std::size_t>(j)];
}

std::optional<Mat3> smallest_eigenvector(const Matrix9& m) {
  double largest = 0.0;
  for (int i = 0; i < 81; ++i) {
    const double v = m.data()[i];
    if (v > largest) largest = v;  // NaN entries never win
  }
  if (!(largest > 0.0)) return std::nullopt;
  // An infinite entry passes the test for a positive one above, so it has to be caught here before
  // the solver runs.
  if (!m.allFinite()) return std::nullopt;
  const Eigen::SelfAdjointEigenSolver<Matrix9> solver(m);
  if (solver.info() != Eigen::Success) return std::nullopt;
  // Eigen sorts the eigenvalues in increasing order, so column 0 belongs to the smallest. h refers
  // into the solver, which must stay alive while h is read.
  const auto h = solver.eigenvectors().col(0);
  if (!h.allFinite()) return std::nullopt;
  return Mat3{{{h(0), h(1), h(2)}, {h(3), h(4), h(5)}, {h(6), h(7), h(8)}}};
}

}  // namespace

std::vector<Row9> epipolar_rows(std::span<const Vec3> rays1, std::span<const Vec3> rays2) {
  // Surplus rays in the longer list are ignored.
  const std::size_t n = std::min(rays1.size(), rays2.size());
  std::vector<Row9> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3& a = rays1[i];
    const Vec3& b = rays2[i];
    rows[i] = {b[0] * a[0], b[0] * a[1], b[0] * a[2], b[1] * a[0], b[1] * a[1],
               b[1] * a[2], b[2] * a[0], b[2] * a[1], b[2] * a[2]};
  }
  return rows;
}

std::optional<Mat3> null_from_rows(std::span<const Row9> rows, std::span<const std::size_t> selection) {
  Matrix9 m = Matrix9::Zero();
  // An index listed twice adds its row twice and so weighs double.
  for (std::size_t i : selection) {
    ORVANE_CHECK(i < rows.size(), "null_from_rows: row index past the rows");
    accumulate(m, rows[i]);
  }
  return smallest_eigenvector(m);
}

std::optional<Mat3> null_from_rows(std::span<const Row9> rows, std::span<const std::uint8_t> mask) {
  ORVANE_CHECK(mask.size() <= rows.size(), "null_from_rows: mask longer than the rows");
  Matrix9 m = Matrix9::Zero();
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) accumulate(m, rows[i]);
  return smallest_eigenvector(m);
}

std::optional<Mat3> kabsch(std::span<const Vec3> rays1, std::span<const Vec3> rays2,
                           std::span<const std::size_t> indexes) {
  Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
  for (std::size_t i : indexes) {
    ORVANE_CHECK(i < rays1.size() && i < rays2.size(), "kabsch: pair index past the ray lists");
    const Vec3& a = rays1[i];
    const Vec3& b = rays2[i];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) m(r, c) += b[static_cast<std::size_t>(r)] * a[static_cast<std::size_t>(c)];
  }
  // No pairs or only zero rays carry no rotation.
  if (!m.allFinite() || (m.array() == 0.0).all()) return std::nullopt;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d u = svd.matrixU();
  const Eigen::Matrix3d v = svd.matrixV();
  // U·Vᵀ has determinant +1 or -1. With -1 the best orthogonal map is a reflection, and d flips
  // the direction of the smallest singular value, which Eigen puts last, at the least cost to the
  // fit.
  const double d = std::copysign(1.0, (u * v.transpose()).determinant());
  Eigen::Matrix3d diag = Eigen::Matrix3d::Identity();
  diag(2, 2) = d;
  const Eigen::Matrix3d r = u * diag * v.transpose();
  if (!r.allFinite()) return std::nullopt;
  Mat3 out;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = r(i, j);
  return out;
}

std::vector<std::size_t> draw_samples(std::uint64_t& state, std::size_t n, std::size_t k, std::size_t m) {
  if (k == 0 || m == 0) return {};
  ORVANE_CHECK(n > 0, "draw_samples: empty population");
  // With k > n the redraw loop below could not find enough distinct indexes and would not end.
  ORVANE_CHECK(k <= n, "draw_samples: sample larger than the population");
  // The division needs k > 0, which the early return ensures.
  ORVANE_CHECK(m <= std::numeric_limits<std::size_t>::max() / k, "draw_samples: sample count overflows");
  std::vector<std::size_t> out;
  out.reserve(m * k);
  for (std::size_t s = 0; s < m; ++s) {
    const std::size_t start = out.size();
    while (out.size() - start < k) {
      const auto idx = static_cast<std::size_t>(orvane_core_base::numeric::splitmix64_next(state) % n);
      // Searches only from the start of the current sample: an index may come back in a later
      // sample, but not within one.
      if (std::find(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), idx) == out.end())
        out.push_back(idx);
    }
  }
  return out;
}

}  // namespace orvane_core::geometry::focal_vote::column_scan
