#pragma once

// A synthetic growth scene shared by the growth tests and the growth bench (test helper only), so that
// the bench times the scene the tests check.

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/geometry/pose_types.hpp"
#include "orvane_core/geometry/reconstruction_growth/reconstruction_growth.hpp"
#include "orvane_core/geometry/test_scene.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"

namespace orvane_core::geometry::test {

struct GrowthScene {
  std::vector<CameraPose> poses;
  std::vector<orvane_core_base::geometry::Vec3> points;
  std::vector<std::uint32_t> clusters, images;
  std::vector<std::array<double, 2>> pixels;

  void observe(std::size_t point, std::size_t image, const std::array<double, 2>& px) {
    clusters.push_back(static_cast<std::uint32_t>(point));
    images.push_back(static_cast<std::uint32_t>(image));
    pixels.push_back(px);
  }
};

// A seen pixel with 0.5 px Gaussian noise, or with chance `outliers` a random pixel of the frame.
inline std::array<double, 2> observed_pixel(std::array<double, 2> px, Stream& s, double outliers, double width,
                                            double height) {
  if (s.uniform(0, 1) < outliers) return {s.uniform(0, width), s.uniform(0, height)};
  for (double& c : px) {
    const double u = s.uniform(1e-12, 1.0), v = s.uniform(0.0, 1.0);
    c += 0.5 * std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
  }
  return px;
}

inline CameraPose look_at_origin(const orvane_core_base::geometry::Vec3& centre) {
  using orvane_core_base::geometry::Vec3;
  using namespace orvane_core_base::geometry::vec_ops;
  const Vec3 back = unit(centre);  // the camera looks along −Z, so +Z points away from the scene
  const Vec3 right = unit(orvane_core_base::geometry::cross(Vec3{0, 1, 0}, back));
  const Vec3 up = orvane_core_base::geometry::cross(back, right);
  const auto q = orvane_core_base::geometry::RotQuaternion::from_rotation_matrix(
      orvane_core_base::geometry::Mat3{{right, up, back}});
  return CameraPose{q, -q.rotate_vector(centre)};
}

// Cameras on an arc of `arc_deg` degrees, radius 6, round a 6 × 5 × 6 point box, each looking at the
// origin. A point is seen by the cameras within `reach` steps of its own place on the arc (and inside the
// frame), with 0.5 px Gaussian noise; a share `outliers` of the observations are random pixels.
inline GrowthScene growth_scene(std::size_t n_cameras, std::size_t n_points, double arc_deg, double reach,
                                std::uint64_t seed, const camera::intrinsics::CameraIntrinsics& camera,
                                double outliers = 0.1) {
  using namespace orvane_core_base::geometry::vec_ops;
  Stream s(seed);
  GrowthScene sc;
  for (std::size_t j = 0; j < n_cameras; ++j) {
    const double a = (-arc_deg / 2 + arc_deg * static_cast<double>(j) / static_cast<double>(n_cameras - 1)) *
                     std::numbers::pi / 180.0;
    sc.poses.push_back(look_at_origin({6.0 * std::sin(a), s.uniform(-0.5, 0.5), 6.0 * std::cos(a)}));
  }
  for (std::size_t p = 0; p < n_points; ++p) {
    sc.points.push_back({s.uniform(-3, 3), s.uniform(-2.5, 2.5), s.uniform(-3, 3)});
    const double place = s.uniform(0.0, static_cast<double>(n_cameras - 1));
    for (std::size_t j = 0; j < n_cameras; ++j) {
      if (std::abs(static_cast<double>(j) - place) > reach) continue;
      const auto& pose = sc.poses[j];
      const auto seen = camera.ray_to_pixel(pose.rotation.rotate_vector(sc.points[p]) + pose.translation);
      if (!seen || (*seen)[0] < 0 || (*seen)[0] >= camera.width || (*seen)[1] < 0 ||
          (*seen)[1] >= camera.height)
        continue;
      sc.observe(p, j, observed_pixel(*seen, s, outliers, camera.width, camera.height));
    }
  }
  return sc;
}

// Rotation errors (degrees) and centre errors (fractions of the centres' spread) after the similarity
// that best maps the grown centres onto the true ones.
struct PoseErrors {
  double max_rotation_deg = 0.0;
  double max_centre = 0.0;
};

inline PoseErrors pose_errors(const GrowthScene& sc, const reconstruction_growth::ReconstructionGrowth& g) {
  using orvane_core_base::geometry::Mat3;
  using orvane_core_base::geometry::RotQuaternion;
  using orvane_core_base::geometry::Vec3;
  using namespace orvane_core_base::geometry::vec_ops;
  const std::size_t n = sc.poses.size();
  Eigen::Matrix3Xd est(3, n), truth(3, n);
  for (std::size_t j = 0; j < n; ++j) {
    const RotQuaternion q = RotQuaternion::from_wxyz_array(g.quaternions_wxyz[j]);
    const Vec3 ce = -q.inverse().rotate_vector(g.translations[j]);
    const Vec3 ct = -sc.poses[j].rotation.inverse().rotate_vector(sc.poses[j].translation);
    est.col(static_cast<Eigen::Index>(j)) << ce[0], ce[1], ce[2];
    truth.col(static_cast<Eigen::Index>(j)) << ct[0], ct[1], ct[2];
  }
  const Eigen::Matrix4d sim = Eigen::umeyama(est, truth, true);
  const Eigen::Matrix3d sa = sim.topLeftCorner<3, 3>();
  const double scale = std::cbrt(sa.determinant());
  const Eigen::Matrix3d a = sa / scale;
  const Eigen::Vector3d mean = truth.rowwise().mean();
  const double spread = std::sqrt((truth.colwise() - mean).squaredNorm() / static_cast<double>(n));
  PoseErrors e;
  for (std::size_t j = 0; j < n; ++j) {
    const auto col = static_cast<Eigen::Index>(j);
    const Eigen::Vector3d mapped = sa * est.col(col) + sim.topRightCorner<3, 1>();
    e.max_centre = std::max(e.max_centre, (mapped - truth.col(col)).norm() / spread);
    auto to_eigen = [](const Mat3& m) {
      Eigen::Matrix3d r;
      for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) r(i, k) = m[i][k];
      return r;
    };
    const Eigen::Matrix3d re =
        to_eigen(RotQuaternion::from_wxyz_array(g.quaternions_wxyz[j]).to_rotation_matrix());
    const Eigen::Matrix3d rt = to_eigen(sc.poses[j].rotation.to_rotation_matrix());
    const Eigen::Matrix3d d = re * a.transpose() * rt.transpose();
    const double c = std::clamp((d.trace() - 1.0) / 2.0, -1.0, 1.0);
    e.max_rotation_deg = std::max(e.max_rotation_deg, std::acos(c) * 180.0 / std::numbers::pi);
  }
  return e;
}

}  // namespace orvane_core::geometry::test
