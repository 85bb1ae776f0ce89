#pragma once

// 8-bit images across the boundary: NumPy uint8 arrays in, owned core images out, and back.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "orvane_core/camera/image.hpp"
#include "orvane_core/camera/remap.hpp"
#include "orvane_py/helpers/args.hpp"

namespace orvane_py::helpers {

// An owned copy of a uint8 array of shape (H, W) (one channel) or (H, W, C) with C 1, 3 or 4, in any
// memory layout. ValueError "image must have 1, 3, or 4 channels (got C)" for another channel count;
// TypeError "image must be a 2D (HxW) or 3D (HxWxC) numpy uint8 array" for anything else.
orvane_core::camera::image::ImageU8 extract_image_u8(pybind11::handle obj);

// The pixels of the same arrays, with the same checks and sentences, borrowed for as long as this lives:
// the array's own memory when it is C-contiguous, else a copy in row-major order.
class ImageU8Pixels {
 public:
  explicit ImageU8Pixels(pybind11::handle obj);
  ImageU8Pixels(const ImageU8Pixels&) = delete;
  ImageU8Pixels& operator=(const ImageU8Pixels&) = delete;

  orvane_core::camera::remap::ImageU8Ref ref() const { return {pixels_.span(), width_, height_, channels_}; }

 private:
  struct Checked {
    pybind11::array array;
    std::uint32_t width, height, channels;
  };
  static Checked check(pybind11::handle obj);
  explicit ImageU8Pixels(const Checked& c);

  std::uint32_t width_, height_, channels_;
  ArrayElements<std::uint8_t> pixels_;
};

// A new, unfilled uint8 array of the shape image_u8_to_pyobject gives an image of these dimensions.
pybind11::array_t<std::uint8_t> new_image_u8_array(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t channels);

// A new C-ordered uint8 array: (height, width) for one channel, else (height, width, channels).
pybind11::object image_u8_to_pyobject(const orvane_core::camera::image::ImageU8& image);

}  // namespace orvane_py::helpers
