#include "orvane_core/geometry/batch_resection/pose_ransac.hpp"

#include <cmath>

#include <Eigen/Dense>

#include "orvane_core/geometry/batch_resection/blocked_ransac.hpp"
#include "orvane_core_base/numeric/lu.hpp"

namespace orvane_core::geometry::batch_resection {

namespace {

namespace ap = orvane_core::geometry::absolute_pose;
namespace gp = orvane_core_base::geometry;
using orvane_core_base::geometry::RotQuaternion;
using namespace orvane_core_base::geometry::vec_ops;

Eigen::Vector3d ev(const Vec3& v) { return {v[0], v[1], v[2]}; }
Vec3 av(const Eigen::Vector3d& v) { return {v(0), v(1), v(2)}; }

// The scoring and the Gauss–Newton refit below are estimate_absolute_pose's, operation for operation:
// the estimate must not move by a bit from the one-thread estimator's.
std::size_t score_pose(const CameraPose& pose, std::span<const Vec3> bearings, std::span<const Vec3> points,
                       double cos_bound, std::span<std::uint8_t> mask) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < bearings.size(); ++i) {
    const Vec3 p = pose.rotation.rotate_vector(points[i]) + pose.translation;
    const double n = gp::norm(p);
    bool in = false;
    if (std::isfinite(n) && n >= 1e-15) {
      const Vec3 d{p[0] / n, p[1] / n, p[2] / n};
      in = gp::dot(bearings[i], d) >= cos_bound;
    }
    mask[i] = in ? 1 : 0;
    count += in ? 1 : 0;
  }
  return count;
}

Eigen::Matrix3d skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0, -v(2), v(1), v(2), 0, -v(0), -v(1), v(0), 0;
  return m;
}

CameraPose local_optimize(const CameraPose& start, std::span<const Vec3> bearings, std::span<const Vec3> points,
                          std::span<const std::size_t> inliers) {
  CameraPose pose = start;
  for (int step = 0; step < 10; ++step) {
    Eigen::Matrix<double, 6, 6> jtj_sum = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> jtr_sum = Eigen::Matrix<double, 6, 1>::Zero();
    std::size_t usable = 0;
    for (std::size_t i : inliers) {
      const Vec3 rx = pose.rotation.rotate_vector(points[i]);
      const Eigen::Vector3d p = ev(rx + pose.translation);
      const double len = p.norm();
      if (!(len >= 1e-15)) continue;
      ++usable;
      const Eigen::Vector3d b = ev(bearings[i]);
      const Eigen::Vector3d d = p / len;
      const Eigen::Matrix3d pb = Eigen::Matrix3d::Identity() - b * b.transpose();
      const Eigen::Vector3d r = pb * d;
      const Eigen::Matrix3d jp = pb * (Eigen::Matrix3d::Identity() - d * d.transpose()) / len;
      Eigen::Matrix<double, 3, 6> j;
      j.leftCols<3>() = jp * (-skew(ev(rx)));
      j.rightCols<3>() = jp;
      jtj_sum += j.transpose() * j;
      jtr_sum += j.transpose() * r;
    }
    orvane_core_base::numeric::SquareMatrix<6> jtj{};
    std::array<double, 6> jtr{};
    for (int a = 0; a < 6; ++a) {
      jtr[static_cast<std::size_t>(a)] = jtr_sum(a);
      for (int c = 0; c < 6; ++c)
        jtj[static_cast<std::size_t>(a)][static_cast<std::size_t>(c)] = jtj_sum(a, c);
    }
    if (usable == 0) break;
    for (std::size_t a = 0; a < 6; ++a) jtj[a][a] += 1e-12;
    const auto delta = orvane_core_base::numeric::lu_solve<6>(jtj, jtr);
    if (!delta) break;
    const Eigen::Vector3d dw{(*delta)[0], (*delta)[1], (*delta)[2]};
    const Eigen::Vector3d dt{(*delta)[3], (*delta)[4], (*delta)[5]};
    const Eigen::Vector3d half = dw / 2.0;
    RotQuaternion dq;
    if (half.squaredNorm() > 0x1p-104) {
      const double angle = dw.norm();
      const Eigen::Vector3d axis = -dw / angle;
      const double s = std::sin(angle / 2.0);
      dq = RotQuaternion::unnormalized(std::cos(angle / 2.0), s * axis(0), s * axis(1), s * axis(2));
    }
    pose.rotation = dq * pose.rotation;
    pose.translation = pose.translation - av(dt);
    if (dw.norm() < 1e-12 && dt.norm() < 1e-12) break;
  }
  return pose;
}

}  // namespace

std::optional<ap::AbsolutePoseEstimate> estimate_pose_blocked(std::span<const Vec3> bearings,
                                                              std::span<const Vec3> points,
                                                              const ap::AbsolutePoseOptions& options, bool parallel) {
  const std::size_t n = bearings.size();
  if (points.size() != n || n < 3) return std::nullopt;
  const double cos_bound = std::cos(options.max_angular_error);
  ransac::LoRansacSettings settings{3, 3, options.confidence, options.seed, options.max_iterations,
                                    options.local_optimization};
  auto solve = [&](std::span<const std::size_t> sample, std::vector<CameraPose>& out) {
    const std::array<Vec3, 3> b{bearings[sample[0]], bearings[sample[1]], bearings[sample[2]]};
    const std::array<Vec3, 3> x{points[sample[0]], points[sample[1]], points[sample[2]]};
    out = ap::p3p_solve(b, x);
  };
  auto score = [&](const CameraPose& pose, std::span<std::uint8_t> mask) {
    return score_pose(pose, bearings, points, cos_bound, mask);
  };
  auto refit = [&](const CameraPose& current, std::span<const std::size_t> inliers) -> std::optional<CameraPose> {
    return local_optimize(current, bearings, points, inliers);
  };
  auto best = blocked_lo_ransac<CameraPose>(n, settings, solve, score, refit, parallel);
  if (!best || best->count < options.min_inliers) return std::nullopt;
  return ap::AbsolutePoseEstimate{best->model.rotation, best->model.translation, std::move(best->mask),
                                  best->iterations};
}

}  // namespace orvane_core::geometry::batch_resection
