#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/geometry/bundle_adjust/ba_constraints.hpp"
#include "orvane_core/geometry/bundle_adjust/ba_residuals.hpp"

namespace orvane_core::geometry::bundle_adjust {

// The state a round starts from, by image, point and observation.
struct RoundState {
  std::span<const CameraIntrinsics> cameras;
  std::span<const std::uint32_t> image_camera;
  std::span<const RotQuaternion> quats;
  std::span<const Vec3> translations;
  std::span<Vec3> points;
  std::span<std::uint8_t> point_at_infinity;
  std::span<const Pixel> uv;
  std::span<const std::uint32_t> obs_img;
  std::span<const std::uint32_t> obs_pt;
};

// Re-places every point that is not held from all its rays at the current poses. With
// `free_points_cross` (and the coming round's `trim_px`) a free point picks the cheapest of its current
// value, a position and a direction by a reprojection cost truncated at the trim; a switch of
// representation needs `min_track` supporting observations unless the point was lost.
void retriangulate_round(const RoundState& state, const Constraints& constraints, bool free_points_cross,
                         std::size_t min_track, std::optional<double> trim_px);

}  // namespace orvane_core::geometry::bundle_adjust
