#pragma once

// For each camera, the keypoint of its images furthest from the principal point: once over the
// reconstruction's observations and once over the features detected in the images' `.sift` files, each
// with the incidence angle the lens gives its pixel. It tells how far into the lens field a camera is
// supported by data.

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::edit::outermost_keypoint {

using orvane_core::reconstruction::ZuvoReconstruction;

struct OutermostKeypoint {
  double radius_px = 0.0;
  double theta_deg = 0.0;
  std::size_t image = 0;
  std::array<double, 2> xy{0.0, 0.0};
  bool operator==(const OutermostKeypoint&) const = default;
};

struct OutermostKeypoints {
  std::size_t camera = 0;
  std::size_t images = 0;
  std::optional<OutermostKeypoint> observed;
  std::optional<OutermostKeypoint> detected;
  std::size_t detected_images = 0;
  bool operator==(const OutermostKeypoints&) const = default;
};

// One record per distinct camera of `cameras` inside the camera table, in ascending camera order; others
// are dropped. Never fails: an unreadable `.sift` file (or one whose name leads out of the workspace) is
// skipped. Among equal radii the first candidate met, in image then row order, stays.
std::vector<OutermostKeypoints> outermost_keypoints(const ZuvoReconstruction& r,
                                                    const std::vector<std::size_t>& cameras,
                                                    bool read_sift_files);

// The angle in degrees between the ray of a pixel of `camera` and its optical axis.
double pixel_theta_deg(const camera::intrinsics::CameraIntrinsics& camera, double x, double y);

}  // namespace orvane_core::edit::outermost_keypoint
