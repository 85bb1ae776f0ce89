#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/camera_usable.hpp"

// Array-level measurements over a reconstruction given as flat arrays, row after row: quaternions
// (W, X, Y, Z per image, world-to-camera, normalised before use), translations (3 per image), points
// (3 per point), observed pixels (2 per observation) and the observations' image and point indexes.

namespace orvane_core::geometry::reprojection {

// Projected minus observed pixel, (du, dv) per observation in observation order, through one shared
// camera. A point with a non-finite coordinate, or one the camera has no pixel for, gives
// (invalid_residual, 0). Unequal index lengths, a uv length other than 2 per observation and an index
// past its array are contract breaks. Observations run in parallel on the process-wide pool. A camera the
// rule refuses is refused before any work.
std::expected<std::vector<double>, camera::usable::UnusableCameraError> reprojection_residuals(const camera::intrinsics::CameraIntrinsics& camera,
                                           std::span<const double> quaternions_wxyz,
                                           std::span<const double> translations, double invalid_residual,
                                           std::span<const double> points, std::span<const double> uv,
                                           std::span<const std::uint32_t> obs_image,
                                           std::span<const std::uint32_t> obs_point);

// The share of pairs (du, dv) whose overflow-safe length is strictly below the threshold; a trailing
// odd entry is ignored, a NaN pair is never an inlier, and no pairs give 0.
double inlier_fraction(std::span<const double> residuals, double threshold_px);

}  // namespace orvane_core::geometry::reprojection

namespace orvane_core::geometry::viewing_angle {

// One flag per point: true when the widest angle between the rays from its observing cameras' centres
// reaches `min_angle_rad`. Track entries whose point index is not below `point_count` are skipped; an
// image index not below `image_count`, or arrays shorter than the counts require, are contract breaks.
std::vector<bool> compute_narrow_track_mask(std::span<const double> quaternions_wxyz,
                                            std::span<const double> translations, std::size_t image_count,
                                            double min_angle_rad, std::span<const double> positions,
                                            std::size_t point_count, std::span<const std::uint32_t> track_point,
                                            std::span<const std::uint32_t> track_image);

}  // namespace orvane_core::geometry::viewing_angle
