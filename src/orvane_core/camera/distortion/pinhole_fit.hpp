#pragma once

#include <cstdint>
#include <expected>

#include "orvane_core/camera/camera_intrinsics.hpp"

namespace orvane_core::camera::distortion::pinhole_fit {

using intrinsics::CameraIntrinsics;
using intrinsics::CameraIntrinsicsError;

// The distortion-free "PINHOLE" camera of size width × height, principal point at its centre, with
// the smallest focal length (widest view) at which the eight probes of its image (corner pixel
// centres and edge middles) all land inside this camera's image: resampling leaves no empty border.
// 64 bisection steps from [1, 4·fmax] (16·fmax when 4·fmax does not fit). Refuses the angle-based
// and equirectangular models with NotPerspective.
std::expected<CameraIntrinsics, CameraIntrinsicsError> best_fit_inside_pinhole(const CameraIntrinsics& camera,
                                                                               std::uint32_t width,
                                                                               std::uint32_t height);

// The "PINHOLE" camera of size width × height with the largest focal length (narrowest view) whose
// image still holds the eight probes of this camera's image, undistorted: nothing is cropped.
// 64 bisection steps from [1 (0.1 when 1 does not fit), 4·fmax]. Same refusal.
std::expected<CameraIntrinsics, CameraIntrinsicsError> best_fit_outside_pinhole(
    const CameraIntrinsics& camera, std::uint32_t width, std::uint32_t height);

}  // namespace orvane_core::camera::distortion::pinhole_fit
