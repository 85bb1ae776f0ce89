#pragma once

// 8-bit images across the boundary: NumPy uint8 arrays in, owned core images out, and back.

#include <pybind11/pybind11.h>

#include "orvane_core/camera/image.hpp"

namespace orvane_py::helpers {

// An owned copy of a uint8 array of shape (H, W) (one channel) or (H, W, C) with C 1, 3 or 4, in any
// memory layout. ValueError "image must have 1, 3, or 4 channels (got C)" for another channel count;
// TypeError "image must be a 2D (HxW) or 3D (HxWxC) numpy uint8 array" for anything else.
orvane_core::camera::image::ImageU8 extract_image_u8(pybind11::handle obj);

// A new C-ordered uint8 array: (height, width) for one channel, else (height, width, channels).
pybind11::object image_u8_to_pyobject(const orvane_core::camera::image::ImageU8& image);
// The same array, taking over the image's storage instead of copying it.
pybind11::object image_u8_to_pyobject(orvane_core::camera::image::ImageU8&& image);

}  // namespace orvane_py::helpers
