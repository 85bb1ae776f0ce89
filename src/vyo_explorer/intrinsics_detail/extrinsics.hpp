#pragma once

// The selected image's pose as the Camera Intrinsics panel shows and copies it.

#include <array>
#include <optional>
#include <string>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "vyo_explorer/intrinsics_detail/format.hpp"

namespace vyo_explorer::scene {
struct SceneNode;
}

namespace vyo_explorer::intrinsics_detail {

// Which frame the pose is shown in: as stored, or through the node's alignment transform.
enum class PoseFrame : std::uint8_t { Stored = 0, Transformed = 1 };

namespace extrinsics {

using Mat3 = std::array<std::array<double, 3>, 3>;
using Vec3 = std::array<double, 3>;

struct Pose {
  std::optional<format::Matrix> projection;  // P = K · S · [R | t], for models with a linear projection
  std::string image_name;
  Mat3 rotation{};  // world to camera
  Vec3 translation{};
  std::array<double, 4> quaternion{1, 0, 0, 0};  // w, x, y, z
  Vec3 centre{};                                 // −Rᵀ · t
  bool transformed = false;

  // `image` must be within the node's current image table.
  static Pose resolve(const scene::SceneNode& node, std::uint32_t image,
                      const orvane_core::camera::intrinsics::CameraIntrinsics& camera, PoseFrame frame);
  // [R | t] as 3 rows of 4.
  format::Matrix pose_matrix() const;
};

// The image's place in its rig: rig, sensor, frame and the sensor-from-rig transform.
struct RigBlock {
  std::optional<std::string> rig_name;
  std::optional<std::string> sensor_name;  // only for a sensor inside the found rig's range
  bool reference = false;
  std::uint32_t sensor = 0;
  std::uint32_t frame = 0;
  std::size_t frame_images = 0;
  std::optional<std::array<double, 4>> sensor_quaternion;  // w, x, y, z
  std::optional<Vec3> sensor_translation;
};

// Nothing when the reconstruction has no rig data or the image is past its sensor or frame columns.
std::optional<RigBlock> rig_block(const orvane_core::reconstruction::ZuvoReconstruction& recon, std::uint32_t image);
// The Frame cell: "{frame}  ·  {n} image" or "… images".
std::string frame_text(const RigBlock& block);
// The Sensor cell: name, "  ·  index {i}", and " (reference sensor)" for the reference.
std::string sensor_text(const RigBlock& block);
// True for the reference sensor whose sensor-from-rig transform is the identity within 1e-12.
bool identity_reference(const RigBlock& block);

// Draws the pose section; true when the image name was clicked. May change `frame`.
bool show_extrinsics(const scene::SceneNode& node, std::uint32_t image, const Pose& pose, PoseFrame& frame);

// Whether the model has a 3 × 4 linear projection.
bool has_linear_projection(const orvane_core::camera::intrinsics::CameraIntrinsics& camera);

}  // namespace extrinsics
}  // namespace vyo_explorer::intrinsics_detail
