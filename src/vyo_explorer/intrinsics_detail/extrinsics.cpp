#include "vyo_explorer/intrinsics_detail/extrinsics.hpp"

#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::intrinsics_detail::extrinsics {

namespace ci = orvane_core::camera::intrinsics;
using orvane_core_base::geometry::RigidTransform;

bool has_linear_projection(const ci::CameraIntrinsics& camera) {
  const ci::CameraModelKind kind = camera.model.kind();
  return !ci::is_angle_based(kind) && kind != ci::CameraModelKind::Equirectangular;
}

Pose Pose::resolve(const scene::SceneNode& node, std::uint32_t image, const ci::CameraIntrinsics& camera,
                   PoseFrame frame) {
  const auto& record = node.recon().image_table.images[image];
  Pose pose;
  pose.image_name = record.name;
  RigidTransform stored = RigidTransform::from_wxyz_translation(record.quaternion_wxyz, record.translation_xyz);
  if (frame == PoseFrame::Transformed && node.has_transform()) {
    stored = node.history.current_version().transform.apply_to_camera_pose(stored);
    pose.transformed = true;
  }
  pose.rotation = stored.to_rotation_matrix();
  pose.translation = stored.translation;
  pose.quaternion = {stored.rotation.w, stored.rotation.x, stored.rotation.y, stored.rotation.z};
  const Mat3& r = pose.rotation;
  const Vec3& t = pose.translation;
  for (int i = 0; i < 3; ++i) pose.centre[i] = -(r[0][i] * t[0] + r[1][i] * t[1] + r[2][i] * t[2]);
  if (has_linear_projection(camera)) {
    const auto k = camera.intrinsic_matrix();
    const format::Matrix rt = pose.pose_matrix();
    // S = diag(1, −1, −1) turns the canonical camera frame into the optical one.
    const double s[3] = {1.0, -1.0, -1.0};
    format::Matrix p(3, std::vector<double>(4, 0.0));
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j)
        for (int m = 0; m < 3; ++m) p[i][j] += k[i][m] * s[m] * rt[m][j];
    pose.projection = std::move(p);
  }
  return pose;
}

format::Matrix Pose::pose_matrix() const {
  format::Matrix out;
  for (int i = 0; i < 3; ++i) out.push_back({rotation[i][0], rotation[i][1], rotation[i][2], translation[i]});
  return out;
}

}  // namespace vyo_explorer::intrinsics_detail::extrinsics
