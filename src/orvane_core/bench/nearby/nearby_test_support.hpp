#pragma once

// For the nearby-track tests: pinhole cameras (f 500, 640 × 480) placed by centre and target, each with a
// blank photograph, as posed images and view cameras.

#include <cmath>
#include <cstddef>
#include <vector>

#include "orvane_core/bench/nearby/sighting.hpp"
#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"

namespace orvane_core::bench::nearby::test_rig {

using camera::image::ImageU8;
using camera::image::ImageU8Pyramid;
using camera::intrinsics::CameraIntrinsics;
using camera::intrinsics::CameraModel;
using orvane_core_base::geometry::RigidTransform;
using orvane_core_base::geometry::RotQuaternion;

// The pose of a camera at `centre` looking along its −Z at `target`, its +Y as close to world +Y as it gets.
inline RigidTransform look_at(const Vec3& centre, const Vec3& target) {
  namespace g = orvane_core_base::geometry;
  auto unit = [](const Vec3& v) {
    const double n = g::norm(v);
    return Vec3{v[0] / n, v[1] / n, v[2] / n};
  };
  const Vec3 z = unit(g::vec_ops::operator-(centre, target));
  Vec3 up{0.0, 1.0, 0.0};
  if (g::norm(g::cross(up, z)) < 1e-9) up = {1.0, 0.0, 0.0};
  const Vec3 x = unit(g::cross(up, z));
  const Vec3 y = g::cross(z, x);
  RigidTransform pose;
  pose.rotation =
      RotQuaternion::from_rotation_matrix({{{x[0], x[1], x[2]}, {y[0], y[1], y[2]}, {z[0], z[1], z[2]}}});
  const Vec3 rc = g::mul(pose.rotation.to_rotation_matrix(), centre);
  pose.translation = {-rc[0], -rc[1], -rc[2]};
  return pose;
}

class Rig {
 public:
  explicit Rig(const std::vector<RigidTransform>& poses) : poses_(poses) {
    for (std::size_t i = 0; i < poses_.size(); ++i) {
      cameras_.push_back({CameraModel::Pinhole{500.0, 500.0, 320.0, 240.0}, 640, 480});
      pyramids_.push_back(ImageU8Pyramid::from_image(ImageU8(2, 2, 1, {0, 0, 0, 0}), 1));
    }
    for (std::size_t i = 0; i < poses_.size(); ++i) images_.push_back({cameras_[i], poses_[i], pyramids_[i]});
    for (const ProjectedImage& p : images_) views_.emplace_back(p);
  }
  Rig(const Rig&) = delete;

  const std::vector<ProjectedImage>& images() const { return images_; }
  const std::vector<ViewCamera>& views() const { return views_; }
  // The pixel of a world point in camera i (which must see it).
  Vec2 pixel(std::size_t i, const Vec3& point) const { return *views_[i].project(point); }
  Sighting sight(std::uint32_t i, const Vec3& point, double dx = 0.0, double dy = 0.0) const {
    const Vec2 p = pixel(i, point);
    return {i, {p[0] + dx, p[1] + dy}};
  }

 private:
  std::vector<RigidTransform> poses_;
  std::vector<CameraIntrinsics> cameras_;
  std::vector<ImageU8Pyramid> pyramids_;
  std::vector<ProjectedImage> images_;
  std::vector<ViewCamera> views_;
};

// Cameras on a ring of radius 5 around the z axis at z = 0, looking at the origin; plus optional extras.
inline std::vector<RigidTransform> ring(std::size_t n, double spread_deg = 40.0) {
  std::vector<RigidTransform> out;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = (static_cast<double>(i) - 0.5 * static_cast<double>(n - 1)) * spread_deg * M_PI / 180.0 /
                     std::max<double>(1.0, static_cast<double>(n - 1));
    out.push_back(
        look_at({5.0 * std::sin(a), 0.3 * static_cast<double>(i % 2), 5.0 * std::cos(a)}, {0.0, 0.0, 0.0}));
  }
  return out;
}

}  // namespace orvane_core::bench::nearby::test_rig
