#pragma once

// Per-observation and per-point quality measures. Pure functions; NaN means that a measure does not
// exist for the input, never an error.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace vyo_explorer::metrics {

using Vec3d = std::array<double, 3>;

// (reprojection error in pixels, angle in degrees between the observed ray and the ray to the point)
// of the homogeneous point xyzw seen by `image` at `pixel`.
std::pair<float, float> compute_observation_metrics(const std::array<double, 4>& xyzw,
                                                    const orvane_core::reconstruction::ZuvoImage& image,
                                                    const orvane_core::camera::intrinsics::CameraIntrinsics& camera,
                                                    const std::array<float, 2>& pixel);

// (condition number, inverse-depth z) of a reconstruction point from the rays of its observations.
std::pair<float, float> compute_point_diagnostics(const orvane_core::reconstruction::ImageTable& table,
                                                  const orvane_core::reconstruction::PointView& point);

// The same for any position seen from `images`, with pixel noise `sigma_px`.
std::pair<float, float> compute_position_diagnostics(const orvane_core::reconstruction::ImageTable& table,
                                                     const Vec3d& position, std::span<const std::uint32_t> images,
                                                     double sigma_px);

// The unit rays from the images' centres toward the position; for a direction at infinity, the
// direction itself once per listed image.
std::vector<Vec3d> observation_rays(const orvane_core::reconstruction::ImageTable& table, const Vec3d& position,
                                    bool at_infinity, std::span<const std::uint32_t> images);

}  // namespace vyo_explorer::metrics
