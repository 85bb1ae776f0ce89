#pragma once

// Puts one image at a new placement and settles the tracks it observes on their own evidence: finite
// points seen twice or more are re-triangulated at the new pose, a point at infinity only this image sees
// turns with it, every other point stays. The result is a new reconstruction; the input is untouched.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"

namespace orvane_core::edit::move_camera {

using orvane_core::reconstruction::ZuvoReconstruction;

struct ReprojectionSample {
  std::array<double, 3> position{0.0, 0.0, 0.0};  // a direction when at_infinity
  std::array<double, 2> observed_px{0.0, 0.0};
  bool at_infinity = false;
};

struct MoveCameraReport {
  std::size_t image = 0;
  double rotation_deg = 0.0;
  double translation = 0.0;
  std::optional<double> translation_scene;
  std::size_t observed = 0;
  std::size_t retriangulated = 0;
  std::size_t kept = 0;
  std::size_t rotated_bearings = 0;
  std::optional<std::pair<double, double>> residual_before_px;  // (median, 90th percentile)
  std::optional<std::pair<double, double>> residual_after_px;
};

struct MoveCameraError {
  enum class Kind { PastImages, NoPoseToMove, NotFinitePlacement, UnusableCamera };
  Kind kind = Kind::PastImages;
  std::size_t image = 0;
  std::size_t image_count = 0;
  std::string text;  // UnusableCamera: the camera rule's sentence
  std::string message() const;
};

// The unit-norm tolerance of the placement's quaternion; within it the quaternion is stored as given.
inline constexpr double kUnitTolerance = 1e-6;

// `world_from_camera`: rotation camera axes → world axes, translation the camera centre.
std::expected<std::pair<ZuvoReconstruction, MoveCameraReport>, MoveCameraError> move_camera(
    const ZuvoReconstruction& r, std::size_t image, const orvane_core_base::geometry::RigidTransform& world_from_camera);

// The image's world-from-camera placement, scale 1. `image` must be below the image count.
orvane_core_base::geometry::Se3Transform pose_of(const ZuvoReconstruction& r, std::size_t image);

// One sample per observation of the image with an inline keypoint, in track order; none without keypoints.
std::vector<ReprojectionSample> image_reprojection_samples(const ZuvoReconstruction& r, std::size_t image);
// The same samples of an edited reconstruction without materialising it: its live points by ascending
// index, each with its observations of the image in track order; none without keypoints.
std::vector<ReprojectionSample> edited_image_reprojection_samples(
    const orvane_core::reconstruction::EditedReconstruction& edited, std::size_t image);

// (median, 90th percentile) of the finite pixel residual lengths, or nothing.
std::optional<std::pair<double, double>> residual_quantiles_px(
    const camera::intrinsics::CameraIntrinsics& camera, const orvane_core_base::geometry::Se3Transform& world_from_camera,
    std::span<const ReprojectionSample> samples);

}  // namespace orvane_core::edit::move_camera
