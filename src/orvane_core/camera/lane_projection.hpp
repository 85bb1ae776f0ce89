#pragma once

// Ray projection of the perspective lenses whose projection is straight-line arithmetic (PINHOLE,
// SIMPLE_PINHOLE, SIMPLE_RADIAL, RADIAL, OPENCV, FULL_OPENCV) four rays at a time on AVX2. Each lane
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

}  // namespace orvane_core::camera::lane_projection
