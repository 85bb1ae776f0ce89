#include "orvane_py/helpers/image_u8.hpp"

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include <cstring>
#include <limits>
#include <vector>

#include "orvane_py/helpers/args.hpp"

namespace orvane_py::helpers {

using orvane_core::camera::image::ImageU8;

ImageU8Pixels::Checked ImageU8Pixels::check(py::handle obj) {
  constexpr const char* kNotImage = "image must be a 2D (HxW) or 3D (HxWxC) numpy uint8 array";
  if (!py::isinstance<py::array>(obj)) raise_type_error(kNotImage);
  auto a = py::reinterpret_borrow<py::array>(obj);
  if (!a.dtype().equal(py::dtype::of<std::uint8_t>())) raise_type_error(kNotImage);
  std::size_t channels = 1;
  if (a.ndim() == 3) {
    channels = static_cast<std::size_t>(a.shape(2));
    if (channels != 1 && channels != 3 && channels != 4)
      raise_value_error(fmt::format("image must have 1, 3, or 4 channels (got {})", channels));
  } else if (a.ndim() != 2) {
    raise_type_error(kNotImage);
  }
  const auto height = static_cast<std::size_t>(a.shape(0));
  const auto width = static_cast<std::size_t>(a.shape(1));
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (height > kMax || width > kMax) raise_value_error("image is too large");
  return {std::move(a), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
          static_cast<std::uint32_t>(channels)};
}

ImageU8Pixels::ImageU8Pixels(const Checked& c)
    : width_(c.width), height_(c.height), channels_(c.channels), pixels_(c.array) {}

ImageU8Pixels::ImageU8Pixels(py::handle obj) : ImageU8Pixels(check(obj)) {}

ImageU8 extract_image_u8(py::handle obj) {
  const ImageU8Pixels pixels(obj);
  const auto ref = pixels.ref();
  return ImageU8(ref.width, ref.height, ref.channels,
                 std::vector<std::uint8_t>(ref.bytes.begin(), ref.bytes.end()));
}

py::array_t<std::uint8_t> new_image_u8_array(std::uint32_t width, std::uint32_t height,
                                             std::uint32_t channels) {
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)};
  if (channels != 1) shape.push_back(static_cast<py::ssize_t>(channels));
  return py::array_t<std::uint8_t>(shape);
}

py::object image_u8_to_pyobject(const ImageU8& image) {
  py::array_t<std::uint8_t> out = new_image_u8_array(image.width(), image.height(), image.channels());
  const auto bytes = image.bytes();
  if (!bytes.empty()) std::memcpy(out.mutable_data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace orvane_py::helpers
