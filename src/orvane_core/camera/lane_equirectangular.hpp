#pragma once

// Ray projection of the EQUIRECTANGULAR lens four rays at a time on AVX2: each lane takes distort_ray's
// arctangents (lens_angle.hpp) in the same IEEE operations, so every pixel has the single-element
// method's bits. Internal to the camera folder; the caller checks for AVX2.

#include <cstddef>

#include "orvane_core/camera/camera_model.hpp"
#include "orvane_core/camera/camera_types.hpp"

namespace orvane_core::camera::lane_projection {

// out[i] = the pixel of in[i] for i < n, four at a time, the rest one by one.
void equirectangular_rays_to_pixels(const intrinsics::CameraModel::Equirectangular& m, const Vec3* in, Vec2* out,
                                    std::size_t n);

}  // namespace orvane_core::camera::lane_projection
