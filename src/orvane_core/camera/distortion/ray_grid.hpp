#pragma once

#include <cstdint>
#include <span>

#include "orvane_core/camera/camera_intrinsics.hpp"

namespace orvane_core::camera::distortion::ray_grid {

using intrinsics::CameraIntrinsics;
using intrinsics::Vec3;

// The ray of a grid point differs from an interpolated one by at most this many pixels where the
// grid is interpolated.
inline constexpr float kInterpolationTolerancePx = 0.02f;
// Nodes of the interpolated path are this many grid points apart.
inline constexpr std::uint32_t kNodeSpacing = 8;

// Fills `out` with the pixel (u, v) of each grid ray origin + i·step_x + j·step_y (canonical frame,
// any length), grid point (i, j) at 2·(j·width + i); (NaN, NaN) where the ray has no pixel inside the
// image. Angle-based and equirectangular cameras on grids of at least 16 × 16 interpolate bilinearly
// between exact nodes 8 points apart, in cells whose five test points lie within 0.02 px of the
// blend; other cells, and other cameras, are exact. The exact path fills the complete rows `out`
// holds (as does the interpolated path when `out` is shorter than the grid); width 0 there is a
// contract break.
void ray_to_pixel_grid(const CameraIntrinsics& camera, const Vec3& origin, const Vec3& step_x,
                       const Vec3& step_y, std::uint32_t width, std::uint32_t height, std::span<float> out);

}  // namespace orvane_core::camera::distortion::ray_grid
