#pragma once

// Ray projection and pixel rays of the spline lenses (ORVANE_FISHEYE, ORVANE_PINHOLE) four at a time on
// AVX2, every element with the single-element method's bits: the spline's span cubics are formed once per
// call and each lane evaluates its span's cubic as the single-element evaluation does; the curve's
// inversion runs its Newton steps in lockstep. Internal to the camera folder; lane_projection.cpp
// dispatches here.

#include <cstddef>

#include "orvane_core/camera/camera_model.hpp"
#include "orvane_core/camera/camera_types.hpp"

namespace orvane_core::camera::lane_spline {

// Whether the model is a spline model with a four-lane ray projection.
bool has_lanes(const intrinsics::CameraModel& model);

// out[i] = the pixel of in[i] (NaN, NaN where there is none) for i < n. False, with nothing written,
// where the processor lacks AVX2 or the model has no lane form here.
bool rays_to_pixels(const intrinsics::CameraModel& model, const Vec3* in, Vec2* out, std::size_t n);

// Whether the model is a spline model whose pixel_to_ray has the four-lane form here.
bool has_undistortion_lanes(const intrinsics::CameraModel& model);

// out[i] = the ray of pixel in[i] for i < n, as pixel_to_ray gives it. False, with nothing written,
// where the processor lacks AVX2 or the model has no lane form here.
bool pixels_to_rays(const intrinsics::CameraModel& model, const Vec2* in, Vec3* out, std::size_t n);

}  // namespace orvane_core::camera::lane_spline
