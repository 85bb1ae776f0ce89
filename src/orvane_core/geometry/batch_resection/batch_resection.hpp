#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/geometry/pose_types.hpp"

// Pose-only resection of images against fixed structure (one world point per cluster): RANSAC P3P
// polished by trimmed refinement, with a fallback that refines from registered neighbours' poses.
namespace orvane_core::geometry::batch_resection {

using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;
using Pixel = std::array<double, 2>;

struct BatchResectionOptions {
  std::size_t min_obs = 8;    // fewer observations of valid points: skipped
  double accept_gate = 0.30;  // accepted at or above this inlier fraction
  std::uint64_t seed = 0;     // each image samples from mix_seed(seed, image)
};

// One row per requested image, in request order; a skipped or failed image has the identity pose,
// fraction 0 and is not accepted.
struct BatchResection {
  std::vector<std::array<double, 4>> quaternions_wxyz;
  std::vector<Vec3> translations;
  std::vector<double> inlier_fractions;
  std::vector<std::uint8_t> accepted;
};

// The P3P path succeeded: the RANSAC inliers (ascending), the refined pose and its inlier fraction.
struct Resected {
  std::vector<std::size_t> inliers;
  RotQuaternion rotation;
  Vec3 translation{};
  double inlier_fraction = 0.0;
};
// The pose refined from one of the fallback inits.
struct Fallback {
  RotQuaternion rotation;
  Vec3 translation{};
  double inlier_fraction = 0.0;
};
struct Failed {};
using ResectOutcome = std::variant<Resected, Fallback, Failed>;

// One SplitMix64 step over (index + 1)·γ XOR seed, so that every item's seed depends only on the call's
// seed and the item's index.
std::uint64_t mix_seed(std::uint64_t seed, std::uint64_t index);

// The pixel distance between `pixel` and the projection of `point` (a direction when `at_infinity`,
// rotated only); nothing for a non-finite point or one the camera cannot image.
std::optional<double> residual_norm(const CameraIntrinsics& camera, const RotQuaternion& rotation,
                                    const Vec3& translation, const Vec3& point, bool at_infinity,
                                    const Pixel& pixel);

// One image from its correspondences (parallel lists of pixels, world points and camera-frame rays).
// The P3P path needs `min_inliers` RANSAC inliers; otherwise the inits are tried in order.
ResectOutcome resect_one(const CameraIntrinsics& camera, std::span<const Pixel> pixels, std::span<const Vec3> points,
                         std::span<const Vec3> rays, std::size_t min_inliers, std::uint64_t seed,
                         std::span<const CameraPose> inits);

// Every image of `image_list` resected independently on the process-wide pool. Broken shape contracts
// (length mismatches, decreasing cluster indexes, a cluster without a point row) throw
// orvane::ContractViolation.
BatchResection resect_images_batch(std::span<const std::uint32_t> cluster_indexes,
                                   std::span<const std::uint32_t> image_indexes,
                                   std::span<const Pixel> positions_xy, const CameraIntrinsics& camera,
                                   std::span<const Vec3> points, std::span<const std::uint32_t> image_list,
                                   std::span<const std::array<double, 4>> posed_quaternions_wxyz,
                                   std::span<const Vec3> posed_translations,
                                   std::span<const std::uint32_t> posed_indexes,
                                   const BatchResectionOptions& options);

}  // namespace orvane_core::geometry::batch_resection
