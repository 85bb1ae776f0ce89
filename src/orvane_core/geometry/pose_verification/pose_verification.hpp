#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/features/cluster_match/covisibility/displacement/displacement_neighborhood.hpp"
#include "orvane_core/geometry/batch_resection/batch_resection.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// Checks of registered poses against the structure (re-resection) and against image-measured relative
// rotations of low-parallax neighbours, and repair of the cameras that fail.
namespace orvane_core::geometry::pose_verification {

using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::features::cluster_match::covisibility::displacement::DisplacementNeighborhood;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Vec3;
using Pixel = std::array<double, 2>;

struct VerifyOptions {
  std::size_t resect_min_obs = 8;       // screen A skips (and flags) a camera with fewer valid observations
  double resect_accept_gate = 0.30;     // screen A clears a camera at or above this inlier fraction
  std::size_t max_neighbors = 4;        // screen B measures at most this many neighbours per camera
  std::uint32_t min_shared = 50;        // shared clusters a partner needs to count as a neighbour
  std::size_t min_pair_correspondences = 30;
  std::size_t min_h_inliers = 20;
  std::size_t min_rotation_measurements = 2;  // screen B abstains below this
  double rotation_threshold_deg = 3.0;        // screen B flags a median at or above this
  std::uint64_t seed = 0;
};

struct RepairOptions : VerifyOptions {
  std::size_t min_obs = 12;     // a flagged camera with fewer valid observations is not attempted
  double inlier_floor = 0.10;   // a repair must reach this fraction in any case
  double inlier_margin = 0.05;  // ... and improve on the fraction before it by this much
};

// One entry per registered pose, in posed order.
struct PoseVerification {
  std::vector<std::uint8_t> resect_flags;
  std::vector<double> resect_inlier_fractions;
  std::vector<std::uint8_t> rotation_flags;
  std::vector<double> rotation_scores_deg;  // NaN where screen B abstained
  std::vector<std::uint8_t> flagged;
};

struct PoseRepair {
  PoseVerification verification;
  std::vector<std::array<double, 4>> quaternions_wxyz;  // input bits unless repaired
  std::vector<Vec3> translations;
  std::vector<std::uint8_t> repaired;
  std::vector<double> inlier_before;  // NaN where no repair was attempted
  std::vector<double> inlier_after;
};

// The registered partners of `image` sharing at least `min_shared` clusters, lowest mean displacement
// first (ties by index), at most `max_count`. An image beyond the neighbourhood is a contract break.
std::vector<std::uint32_t> nearest_registered(const DisplacementNeighborhood& neighborhood, std::uint32_t image,
                                              std::span<const std::uint8_t> registered, std::size_t max_count,
                                              std::uint32_t min_shared);

// The rotation from the second view's camera frame into the first's (canonical, looking along −Z),
// measured by a homography mapping `pixels_m` onto `pixels_a`; nothing without a consensus.
std::optional<Mat3> measured_relative_rotation(std::span<const Pixel> pixels_m, std::span<const Pixel> pixels_a,
                                               const Mat3& k, const Mat3& k_inv, std::uint64_t seed,
                                               std::size_t min_h_inliers);

// Broken shape contracts throw orvane::ContractViolation; every other outcome is in the columns.
PoseVerification verify_poses(std::span<const std::uint32_t> cluster_indexes,
                              std::span<const std::uint32_t> image_indexes, std::span<const Pixel> positions_xy,
                              const CameraIntrinsics& camera, std::span<const Vec3> points,
                              std::span<const std::array<double, 4>> quaternions_wxyz,
                              std::span<const Vec3> translations, std::span<const std::uint32_t> posed_indexes,
                              const DisplacementNeighborhood& neighborhood, const VerifyOptions& options);

// The inlier fraction a repair must reach: max(floor, before + margin), or before + margin for a NaN floor.
double repair_bound(double before, double inlier_floor, double inlier_margin);

// Verification, then the flagged cameras repaired one at a time in ascending image order; an accepted
// repair is seen by the later ones.
PoseRepair repair_poses(std::span<const std::uint32_t> cluster_indexes, std::span<const std::uint32_t> image_indexes,
                        std::span<const Pixel> positions_xy, const CameraIntrinsics& camera,
                        std::span<const Vec3> points, std::span<const std::array<double, 4>> quaternions_wxyz,
                        std::span<const Vec3> translations, std::span<const std::uint32_t> posed_indexes,
                        const DisplacementNeighborhood& neighborhood, const RepairOptions& options);

}  // namespace orvane_core::geometry::pose_verification
