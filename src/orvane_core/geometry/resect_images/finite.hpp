#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/geometry/pose_types.hpp"

// One camera's world-to-camera pose from correspondences whose 3-D side is a finite point or a bearing
// (a world direction at infinity): RANSAC over P3P samples with a local refit of each new best, a
// trimmed polish and a final refit, all measured in pixels of the camera's own model. A bearing's
// residual is its angle times the pixel scale, so bearings constrain the rotation only.
namespace orvane_core::geometry::resect_images::finite {

using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core_base::geometry::Vec3;
using Pixel = std::array<double, 2>;

inline constexpr std::uint8_t kTrackPoint = 0;
inline constexpr std::uint8_t kTrackBearing = 1;
inline constexpr std::uint8_t kCluster = 2;

struct Pair {
  Vec3 target{};  // a world point, or a unit world direction when `bearing`
  bool bearing = false;
  Pixel pixel{};  // observed, full-resolution pixels
  Vec3 ray{};     // unit camera-frame ray of the pixel (camera looks along −Z)
  std::uint8_t kind = kTrackPoint;

  // The pair with the pixel's unit ray; nothing when the camera has no finite, non-zero ray there.
  static std::optional<Pair> make(std::uint8_t kind, const Pixel& pixel, const Vec3& target, bool bearing,
                                  const CameraIntrinsics& camera);
};

// One row of a refit: the residual, then ∂/∂(rotation increment on the left) and ∂/∂translation.
using ResidualRow = std::array<double, 7>;

struct Score {
  std::vector<std::uint8_t> inliers;  // residual < 3 px, one flag per pair
  CameraPose pose;
  std::size_t count = 0;
  double cost = 0.0;  // Σ min(residual, 3); NaN counts 3
};

struct Estimated {
  std::vector<std::uint8_t> inliers;  // residual < 3 px at the final pose, one per pair
  CameraPose pose;
};

// The larger focal length (the first when the second is NaN), at least 1.
double pixel_scale(const CameraIntrinsics& camera);
// The angle between two vectors, in radians.
double angle_between(const Vec3& a, const Vec3& b);

// The unit ray of a pixel through the camera model; nothing when it has no finite, non-zero length.
std::optional<Vec3> pixel_ray(const CameraIntrinsics& camera, const Pixel& pixel);

// Pixel distance of the projection (finite point; +∞ when it does not project) or angle × f_px (bearing).
double residual_px(const CameraIntrinsics& camera, const Pair& pair, const CameraPose& pose, double f_px);

Score score(const CameraIntrinsics& camera, std::span<const Pair> pairs, const CameraPose& pose, double f_px);

// Appends two rows (finite point: pixel difference; 1e6 and zeros when it does not project) or three
// (bearing: f_px · ray × R·d, rotation entries only).
void rows(const CameraIntrinsics& camera, bool analytic, const Pair& pair, const CameraPose& pose,
          std::vector<ResidualRow>& out, double f_px);

// Σ squared row residuals over `subset`.
double cost(const CameraIntrinsics& camera, std::span<const Pair> pairs, std::span<const std::size_t> subset,
            const CameraPose& pose, double f_px);

// Damped Gauss–Newton on `subset` (at most 30 iterations of up to 12 damping attempts); a subset of at
// most two pairs returns `start`.
CameraPose refit(const CameraIntrinsics& camera, std::span<const Pair> pairs,
                 std::span<const std::size_t> subset, double f_px, const CameraPose& start);

// The pose and its inlier flags, or the refusal sentence. Same pairs and seed, same bits.
std::expected<Estimated, std::string> estimate(const CameraIntrinsics& camera, std::span<const Pair> pairs,
                                               std::uint64_t seed);

}  // namespace orvane_core::geometry::resect_images::finite
