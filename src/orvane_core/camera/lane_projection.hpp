#pragma once

// Ray projection of the perspective lenses whose projection is straight-line arithmetic (PINHOLE,
// SIMPLE_PINHOLE, SIMPLE_RADIAL, RADIAL, OPENCV, FULL_OPENCV), of the polynomial fisheyes and of
// EQUIRECTANGULAR (lane_equirectangular.hpp), and the perspective lenses' pixel rays, four at a time on
// AVX2. Each lane
// takes distort_ray's operations on the same operands in the same order, without contraction into FMA,
// so every pixel has the single-element method's bits; a ray without a pixel gives NaN, NaN. Internal to
// the camera folder.

#include <cstddef>

#include "orvane_core/camera/camera_model.hpp"
#include "orvane_core/camera/camera_types.hpp"

namespace orvane_core::camera::lane_projection {

// Whether the model has the four-lane form.
bool has_lanes(const intrinsics::CameraModel& model);

// out[i] = the pixel of in[i] (NaN, NaN where there is none) for i < n, four at a time, the rest one by
// one. False, with nothing written, where the processor lacks AVX2 or the model has no lane form.
bool rays_to_pixels(const intrinsics::CameraModel& model, const Vec3* in, Vec2* out, std::size_t n);

// Whether the model's pixel_to_ray has the four-lane form: the Newton undistortion of SIMPLE_RADIAL,
// RADIAL, OPENCV and FULL_OPENCV, each lane stepping as the single-element solve does, and the fisheye
// and equirectangular rays of lane_fisheye_rays.hpp.
bool has_undistortion_lanes(const intrinsics::CameraModel& model);

// out[i] = the ray of pixel in[i] for i < n, as pixel_to_ray gives it. False, with nothing written,
// where the processor lacks AVX2 or the model has no lane form.
bool pixels_to_rays(const intrinsics::CameraModel& model, const Vec2* in, Vec3* out, std::size_t n);

}  // namespace orvane_core::camera::lane_projection
