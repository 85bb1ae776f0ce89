/*
 * Projects near-rotations onto proper rotation matrices and converts between matrices and
 * axis-angle form. Both projections share svd3 and differ in how they treat a negative determinant
 * and a failed decomposition: polar_rotation returns nothing, orthonormalized hands its input
 * back. The axis-angle pair works directly on the entries, without Eigen.
 */
#include "orvane_core_base/geometry/primitives/rotation.hpp"

#include <Eigen/Core>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/eigen_instances.hpp"

namespace orvane_core_base::geometry {
namespace {

Eigen::Matrix3d to_eigen(const Mat3& m) {
  Eigen::Matrix3d e;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) e(i, j) = m[i][j];
  return e;
}

Mat3 from_eigen(const Eigen::Matrix3d& e) {
  Mat3 m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = e(i, j);
  return m;
}

bool all_finite(const Mat3& m) {
  for (const auto& row : m)
    for (double v : row)
      if (!std::isfinite(v)) return false;
  return true;
}

struct Svd3 {
  Eigen::Matrix3d u;
  Eigen::Matrix3d vt;
};

// The SVD, singular values descending. A non-finite matrix is refused up front: the Jacobi sweeps have
// no iteration limit of their own and must only ever see finite numbers.
std::optional<Svd3> svd3(const Mat3& m) {
  if (!all_finite(m)) return std::nullopt;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(to_eigen(m), Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return std::nullopt;
  return Svd3{svd.matrixU(), svd.matrixV().transpose()};
}

}  // namespace

std::optional<Mat3> polar_rotation(const Mat3& m) {
  const std::optional<Svd3> svd = svd3(m);
  if (!svd) return std::nullopt;
  Eigen::Matrix3d r = svd->u * svd->vt;
  if (!r.allFinite()) return std::nullopt;
  // Negating a 3×3 matrix flips the sign of its determinant, so a reflection becomes a proper
  // rotation.
  if (r.determinant() < 0.0) r = -r;
  return from_eigen(r);
}

Mat3 orthonormalized(const Mat3& m) {
  const std::optional<Svd3> svd = svd3(m);
  if (!svd) return m;
  const double det = (svd->u * svd->vt).determinant();
  // The sign bit of a NaN means nothing, so NaN is passed on explicitly and not turned into ±1.
  const double d = std::isnan(det) ? std::numeric_limits<double>::quiet_NaN() : (std::signbit(det) ? -1.0 : 1.0);
  const Eigen::Vector3d flip(1.0, 1.0, d);
  return from_eigen(svd->u * flip.asDiagonal() * svd->vt);
}

Mat3 axis_angle_to_rotation_matrix(const Vec3& axis, double angle) {
  const double x = axis[0], y = axis[1], z = axis[2];
  const Mat3 k{{{0.0, -z, y}, {z, 0.0, -x}, {-y, x, 0.0}}};
  const Mat3 k2 = mul(k, k);
  const double s = std::sin(angle);
  // c holds 1 − cos θ, the factor of K², not the cosine.
  const double c = 1.0 - std::cos(angle);
  Mat3 r = mat3_identity();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] += s * k[i][j] + c * k2[i][j];
  return r;
}

AxisAngle rotation_matrix_to_axis_angle(const Mat3& r) {
  // The trace of a rotation is 1 + 2·cos θ. Rounding can push the quotient just past ±1, where
  // acos would return NaN.
  const double c = std::clamp((r[0][0] + r[1][1] + r[2][2] - 1.0) / 2.0, -1.0, 1.0);
  const double theta = std::acos(c);
  if (std::abs(theta) < 1e-12) return AxisAngle{{1.0, 0.0, 0.0}, 0.0};
  const double s = std::sin(theta);
  if (std::abs(s) > 1e-10) {
    // R − Rᵀ equals 2·sin θ·K, so these differences give the axis with its sign.
    const Vec3 a{(r[2][1] - r[1][2]) / (2.0 * s), (r[0][2] - r[2][0]) / (2.0 * s), (r[1][0] - r[0][1]) / (2.0 * s)};
    const double n = norm(a);
    return AxisAngle{{a[0] / n, a[1] / n, a[2] / n}, theta};
  }
  // Near π the antisymmetric part vanishes; any non-zero column of R + I points along the axis.
  Vec3 cols[3];
  double lengths[3];
  for (int j = 0; j < 3; ++j) {
    cols[j] = {r[0][j], r[1][j], r[2][j]};
    cols[j][j] += 1.0;
    lengths[j] = norm(cols[j]);
  }
  // The longest column has the least relative error; on a tie the lower index wins.
  int best = 0;
  if (lengths[1] > lengths[0]) best = 1;
  if (lengths[2] > lengths[0] && lengths[2] > lengths[1]) best = 2;
  const double n = lengths[best];
  return AxisAngle{{cols[best][0] / n, cols[best][1] / n, cols[best][2] / n}, theta};
}

}  // namespace orvane_core_base::geometry
