/*
 * Converts images between numpy uint8 arrays and ImageU8. Incoming arrays pass through
 * checked_image first, then are either copied into an owned image or, in ImageU8Arg, viewed in
 * place when their memory layout allows it. Outgoing images are copied into a new array or give up
 * their byte buffer to one.
 */
#include "orvane_py/helpers/image_u8.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "orvane_archive_io/fresh_pages.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::helpers {

using orvane_core::camera::image::ImageU8;
using orvane_core::camera::image::ImageU8View;

namespace {

// The array `obj` as a checked image: its channel count, or the exception extract_image_u8 names.
py::array checked_image(py::handle obj, std::size_t& channels) {
  constexpr const char* kNotImage = "image must be a 2D (HxW) or 3D (HxWxC) numpy uint8 array";
  if (!py::isinstance<py::array>(obj)) raise_type_error(kNotImage);
  auto a = py::reinterpret_borrow<py::array>(obj);
  if (!a.dtype().equal(py::dtype::of<std::uint8_t>())) raise_type_error(kNotImage);
  channels = 1;
  // An HxWx1 array is accepted and ends up with the same channel count as an HxW one.
  if (a.ndim() == 3) {
    channels = static_cast<std::size_t>(a.shape(2));
    if (channels != 1 && channels != 3 && channels != 4)
      raise_value_error(fmt::format("image must have 1, 3, or 4 channels (got {})", channels));
  } else if (a.ndim() != 2) {
    raise_type_error(kNotImage);
  }
  // Both sides are later narrowed to 32 bits, where 4294967296 would wrap to 0.
  constexpr auto kMax = static_cast<py::ssize_t>(std::numeric_limits<std::uint32_t>::max());
  if (a.shape(0) > kMax || a.shape(1) > kMax) raise_value_error("image is too large");
  return a;
}

}  // namespace

ImageU8 extract_image_u8(py::handle obj) {
  std::size_t channels = 1;
  const py::array a = checked_image(obj, channels);
  const auto height = static_cast<std::size_t>(a.shape(0));
  const auto width = static_cast<std::size_t>(a.shape(1));
  ArrayElements<std::uint8_t> pixels(a);
  // A photograph is tens of megabytes: fresh pages prepared in one go cost far less than their faults.
  std::vector<std::uint8_t> bytes;
  orvane_archive_io::size_fresh(bytes, pixels.span().size());
  std::copy(pixels.span().begin(), pixels.span().end(), bytes.begin());
  return ImageU8(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                 static_cast<std::uint32_t>(channels), std::move(bytes));
}

ImageU8Arg::ImageU8Arg(py::handle obj) {
  std::size_t channels = 1;
  array_ = checked_image(obj, channels);
  const auto height = static_cast<std::size_t>(array_.shape(0));
  const auto width = static_cast<std::size_t>(array_.shape(1));
  const auto c = static_cast<py::ssize_t>(channels);
  const py::ssize_t row = static_cast<py::ssize_t>(width) * c;
  // Pixels packed along each row, rows apart by at least a row and in increasing address order.
  const bool packed = array_.strides(1) == c && (array_.ndim() == 2 || array_.strides(2) == 1) &&
                      array_.strides(0) >= row;
  // For a 640-wide RGB array, the slice a[:, 10:20] keeps strides (1920, 3, 1) with a row of 30
  // bytes, so it is viewed in place. a[:, ::2] has a pixel stride of 6 and a[::-1] a negative row
  // stride, so both are copied, as are empty images.
  if (packed && width > 0 && height > 0) {
    borrow_.emplace(array_);
    const auto stride = static_cast<std::size_t>(array_.strides(0));
    // The last row counts only its pixels, not a full stride: 3 rows of that slice span 2 * 1920 +
    // 30 = 3870 bytes. Using 3 * 1920 could run past the end of the array's memory.
    const std::size_t span = (height - 1) * stride + width * channels;
    view_ = ImageU8View({static_cast<const std::uint8_t*>(array_.data()), span}, static_cast<std::uint32_t>(width),
                        static_cast<std::uint32_t>(height), static_cast<std::uint32_t>(channels), stride);
    return;
  }
  // copy_ must be filled first, since view_ is taken from it.
  copy_ = extract_image_u8(array_);
  view_ = copy_.view();
}

namespace {

std::vector<std::size_t> image_shape(const ImageU8& image) {
  std::vector<std::size_t> shape{image.height(), image.width()};
  // One channel gives a 2D shape, so an HxWx1 input comes back as HxW.
  if (image.channels() != 1) shape.push_back(image.channels());
  return shape;
}

}  // namespace

py::object image_u8_to_pyobject(const ImageU8& image) {
  const std::vector<std::size_t> shape = image_shape(image);
  py::array_t<std::uint8_t> out(std::vector<py::ssize_t>(shape.begin(), shape.end()));
  const auto bytes = image.bytes();
  // An empty image may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(out.mutable_data(), bytes.data(), bytes.size());
  return out;
}

py::object image_u8_to_pyobject(ImageU8&& image) {
  // The shape has to be read before into_bytes takes the buffer out of the image.
  const std::vector<std::size_t> shape = image_shape(image);
  return adopt_vector(std::move(image).into_bytes(), shape);
}

}  // namespace orvane_py::helpers
