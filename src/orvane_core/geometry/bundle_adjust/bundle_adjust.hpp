#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/geometry/bundle_adjust/ba_constraints.hpp"
#include "orvane_core/geometry/bundle_adjust/free_point_decision.hpp"
#include "orvane_core/geometry/bundle_adjust/solve_workspace.hpp"
#include "orvane_progress/progress.hpp"

// Bundle adjustment: staged trimming rounds of a soft-L1 Levenberg–Marquardt solve over poses, points
// and released lens parameters, then the storage decision of the free points.
namespace orvane_core::geometry::bundle_adjust {

// One round: the residual gate of its trim and its soft-L1 scale, both pixels.
struct BaSchedule {
  double trim_px = 0.0;
  double loss_scale = 1.0;
};

struct BundleAdjustment {
  std::vector<CameraIntrinsics> cameras;  // with the solved lens values put in
  std::vector<double> residual_norms;  // pixels; +inf where not measurable, all +inf after a degenerate exit
  std::vector<std::uint8_t> point_at_infinity;
  std::optional<FreePointDecision> free_point_decision;
};

struct BundleAdjustOptions {
  bool free_points_cross = true;
  double protected_loss_scale = 3.0;
  bool opt_f = false, opt_k1 = false, opt_bspline = false;
  std::span<const BaSchedule> schedule;
  std::size_t max_iters = 60;
  std::size_t min_track = 2;
  std::size_t min_obs = 12;
  // Storage reused from one adjustment to the next by a caller running them one at a time; none: the
  // rounds of this adjustment share storage of their own.
  SolveWorkspace* workspace = nullptr;
};

// Refines `quats`, `translations` and `points` in place. Never fails: argument breaks are contract
// breaks, a round keeping fewer than `min_obs` observations returns every norm +inf, and a cancelled
// adjustment returns the state it reached.
BundleAdjustment bundle_adjust(const BaCameras& cameras, std::span<RotQuaternion> quats,
                               std::span<Vec3> translations, std::span<Vec3> points,
                               std::span<const Pixel> uv, std::span<const std::uint32_t> obs_img,
                               std::span<const std::uint32_t> obs_pt,
                               std::optional<std::span<const std::uint8_t>> point_at_infinity,
                               const std::optional<PointConstraints>& point_constraints,
                               std::optional<std::span<const std::uint8_t>> protected_obs,
                               const BundleAdjustOptions& options, const orvane_progress::Progress& progress);

// The rounds after the entry's checks; `mask` is the entry's working copy of the point-at-infinity mask.
BundleAdjustment bundle_adjust_staged(
    std::span<const CameraIntrinsics> cameras, std::span<const std::uint32_t> image_camera,
    std::optional<std::span<const CameraRelease>> releases, std::span<RotQuaternion> quats,
    std::span<Vec3> translations, std::span<Vec3> points, std::span<const Pixel> uv,
    std::span<const std::uint32_t> obs_img, std::span<const std::uint32_t> obs_pt,
    std::vector<std::uint8_t> mask, const Constraints& constraints,
    std::optional<std::span<const std::uint8_t>> protected_obs, const BundleAdjustOptions& options,
    const orvane_progress::Progress& progress);

}  // namespace orvane_core::geometry::bundle_adjust
