#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// Relative pose of an image pair from unit rays, for any camera model: the far-field rotation and the
// ray-space epipolar matrix, each from a fixed budget of seeded minimal samples with a refit on the
// consensus.
namespace orvane_core::geometry::relative_pose {

using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Vec3;

// Which one-sided angle is the residual: the larger of the two, the image-2 ray against the plane of
// normal E·x1, or the image-1 ray against the plane of normal Eᵀ·x2.
enum class EpipolarSide { Both, Two, One };

struct RayRotationOptions {
  double max_angle_rad = 0.0;  // always given
  std::size_t min_inliers = 20;
  std::size_t samples = 512;  // 0 counts as 1
  std::uint64_t seed = 0;
};

struct RayEssentialOptions {
  double max_angle_rad = 0.0;  // always given
  std::size_t min_inliers = 12;
  std::size_t samples = 512;  // 0 counts as 1
  std::uint64_t seed = 0;
  EpipolarSide side = EpipolarSide::Both;
};

struct RayRotation {
  Mat3 rotation{};
  std::vector<std::uint8_t> inliers;
  std::vector<double> residuals_rad;
  double rms_rad = 0.0;
};

struct RayEssential {
  Mat3 e_matrix{};
  std::vector<std::uint8_t> inliers;
  double essentialness = 0.0;
  std::vector<double> residuals_rad;
  double rms_rad = 0.0;
};

std::optional<RayRotation> fit_ray_rotation(std::span<const Vec3> rays1, std::span<const Vec3> rays2,
                                            const RayRotationOptions& options);
std::optional<RayEssential> estimate_essential_rays(std::span<const Vec3> rays1, std::span<const Vec3> rays2,
                                                    const RayEssentialOptions& options);

// The residual sines of E for `side` into `out`; `scratch` serves the second side of Both.
void residuals_for(const Mat3& e, std::span<const Vec3> rays1, std::span<const Vec3> rays2, EpipolarSide side,
                   std::span<double> scratch, std::span<double> out);

}  // namespace orvane_core::geometry::relative_pose
