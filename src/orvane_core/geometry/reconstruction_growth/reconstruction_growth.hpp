#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/geometry/batch_resection/batch_resection.hpp"
#include "orvane_core/geometry/pose_types.hpp"
#include "orvane_core/geometry/reconstruction_growth/growth_state.hpp"

// Incremental registration from a few seed poses: next-best-view resection, incremental triangulation
// and bounded adjustments, a deferral gate with one re-arm, forced trials that roll back when they fail,
// and a final adjustment that releases the shared focal length.
namespace orvane_core::geometry::reconstruction_growth {

struct ReconstructionGrowth {
  std::vector<std::array<double, 4>> quaternions_wxyz;  // per image; identity when never posed
  std::vector<Vec3> translations;                       // per image; zero when never posed
  std::vector<std::uint8_t> posed;
  std::vector<Vec3> points;  // per cluster; NaN when never triangulated, a unit direction at infinity
  std::vector<std::uint8_t> point_at_infinity;
  std::vector<double> residual_norms;  // per observation, pixels; +inf when not measurable
  double focal = 0.0;                  // the final camera's first parameter
};

// The usable observations of one image (ascending), with their pixels, world points and rays.
struct Correspondences {
  std::vector<std::size_t> obs;
  std::vector<Pixel> pixels;
  std::vector<Vec3> points;
  std::vector<Vec3> rays;
};

// What a forced trial may change, copied whole so that a rejection restores it bit for bit.
struct Rollback {
  std::vector<RotQuaternion> quaternions;
  std::vector<Vec3> translations;
  std::vector<Vec3> points;
  std::vector<std::uint8_t> point_at_infinity;
  std::vector<std::uint8_t> ba_mask;
  std::size_t since_ba = 0;

  static Rollback take(const GrowState& state);
  void restore(GrowState& state) const;
};

// Grows the seeded reconstruction. Pure and deterministic for given inputs and seed. Broken shape
// contracts (length mismatches, decreasing cluster indexes) throw orvane::ContractViolation.
ReconstructionGrowth grow_reconstruction(std::span<const std::uint32_t> cluster_indexes,
                                         std::span<const std::uint32_t> image_indexes,
                                         std::span<const Pixel> positions_xy, const CameraIntrinsics& camera,
                                         std::span<const std::array<double, 4>> quaternions_wxyz,
                                         std::span<const Vec3> translations,
                                         std::span<const std::uint32_t> posed_indexes,
                                         const GrowOptions& options);

// The observations of `obs` (in that order) whose cluster is a finite point not at infinity.
Correspondences gather_correspondences(std::span<const std::size_t> obs,
                                       std::span<const std::uint32_t> cluster_indexes,
                                       std::span<const Pixel> positions_xy, std::span<const Vec3> rays,
                                       std::span<const Vec3> points,
                                       std::span<const std::uint8_t> point_at_infinity);

// The state before the first iteration: seed poses (unit quaternions; a later seed of an image wins),
// registration order, adjustment mask, NaN points.
GrowState seed_state(const GrowInputs& in, std::span<const std::array<double, 4>> quaternions_wxyz,
                     std::span<const Vec3> translations, std::span<const std::uint32_t> posed_indexes);

// Starting poses for the resection fallback: up to three registered images ranked by shared clusters,
// else the lowest-index registered image.
std::vector<CameraPose> fallback_inits(const GrowInputs& in, std::size_t image,
                                       std::span<const std::uint8_t> posed,
                                       std::span<const RotQuaternion> quaternions,
                                       std::span<const Vec3> translations);

// The deferred, not yet force-tried image with the most usable observations (at least min_obs, and at
// least one); ties go to the lower index.
std::optional<std::size_t> force_accept_trial(const GrowState& state, std::span<const std::size_t> counts,
                                              std::size_t min_obs);

// Poses `image` with its resection, adjusts, and keeps it only when it still holds; otherwise restores
// the state from a snapshot. Returns whether it was kept.
bool force_accept(GrowState& state, const GrowInputs& in, std::size_t image, const Correspondences& corr,
                  const batch_resection::ResectOutcome& outcome);

ReconstructionGrowth build_result(const CameraIntrinsics& camera,
                                  std::span<const std::uint32_t> cluster_indexes,
                                  std::span<const std::uint32_t> image_indexes,
                                  std::span<const Pixel> positions_xy, double focal, const GrowState& state);

}  // namespace orvane_core::geometry::reconstruction_growth
