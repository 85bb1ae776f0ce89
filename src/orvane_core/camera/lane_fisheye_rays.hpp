#pragma once

// Pixel rays of the fisheye lenses (OPENCV_FISHEYE, SIMPLE_RADIAL_FISHEYE, RADIAL_FISHEYE,
// THIN_PRISM_FISHEYE, RAD_TAN_THIN_PRISM_FISHEYE, EQUIDISTANT_FISHEYE) and of EQUIRECTANGULAR, four at a
// time on AVX2. Each lane takes the single-element solve's steps in its order; a lane whose pixel leaves
// the common path (on the axis, beyond the polynomial's fold, in the wide-angle blend, not finite) is
// finished by the single-element code, so every pixel has its bits. Internal to the camera folder.

#include <cstddef>

#include "orvane_core/camera/camera_model.hpp"
#include "orvane_core/camera/camera_types.hpp"

namespace orvane_core::camera::lane_fisheye_rays {

// Whether the model's pixel_to_ray has this four-lane form.
bool has_lanes(const intrinsics::CameraModel& model);

// out[i] = the ray of pixel in[i] for i < n, as pixel_to_ray gives it; the caller has checked AVX2 and
// has_lanes. False, with nothing written, for another model.
bool pixels_to_rays(const intrinsics::CameraModel& model, const Vec2* in, Vec3* out, std::size_t n);

}  // namespace orvane_core::camera::lane_fisheye_rays
