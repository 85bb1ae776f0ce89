#pragma once

// 8-bit images across the boundary: NumPy uint8 arrays in, owned core images out, and back.

#include "orvane_py/helpers/pybind.hpp"

#include <optional>

#include "orvane_core/camera/image.hpp"
#include "orvane_py/helpers/array_borrow.hpp"

namespace orvane_py::helpers {

// An owned copy of a uint8 array of shape (H, W) (one channel) or (H, W, C) with C 1, 3 or 4, in any
// memory layout. ValueError "image must have 1, 3, or 4 channels (got C)" for another channel count;
// TypeError "image must be a 2D (HxW) or 3D (HxWxC) numpy uint8 array" for anything else.
orvane_core::camera::image::ImageU8 extract_image_u8(pybind11::handle obj);

// The pixels of a uint8 image argument, checked and refused as extract_image_u8 does, read in place when
// each row's pixels lie packed (rows any whole stride apart, as in a C-ordered array or a crop of one),
// else from a packed copy. Holds the array and a read borrow of it: made with the interpreter lock, its
// view may be read without.
class ImageU8Arg {
 public:
  explicit ImageU8Arg(pybind11::handle obj);
  ImageU8Arg(const ImageU8Arg&) = delete;
  ImageU8Arg& operator=(const ImageU8Arg&) = delete;

  const orvane_core::camera::image::ImageU8View& view() const { return view_; }

 private:
  pybind11::array array_;
  std::optional<ArrayReadBorrow> borrow_;
  orvane_core::camera::image::ImageU8 copy_;
  orvane_core::camera::image::ImageU8View view_;
};

// A new C-ordered uint8 array: (height, width) for one channel, else (height, width, channels).
pybind11::object image_u8_to_pyobject(const orvane_core::camera::image::ImageU8& image);
// The same array, taking over the image's storage instead of copying it.
pybind11::object image_u8_to_pyobject(orvane_core::camera::image::ImageU8&& image);

}  // namespace orvane_py::helpers
