#include "orvane_core/features/optical_flow/gray_image.hpp"

#include <utility>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {

GrayImage GrayImage::from_data(std::uint32_t width, std::uint32_t height, std::vector<float> data) {
  ORVANE_CHECK(data.size() == static_cast<std::size_t>(width) * height,
               "grey image data length differs from width * height");
  GrayImage image;
  image.data = std::move(data);
  image.width = width;
  image.height = height;
  return image;
}

GrayImage GrayImage::from_u8(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes) {
  const std::size_t n = static_cast<std::size_t>(width) * height;
  ORVANE_CHECK(bytes.size() == n, "grey image byte count differs from width * height");
  GrayImage image;
  image.width = width;
  image.height = height;
  image.data.resize(n);
  float* out = image.data.data();
  const std::uint8_t* in = bytes.data();
  // Four at a time; each value is still one division, so the bits match the plain loop.
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    out[i] = static_cast<float>(in[i]) / 255.0f;
    out[i + 1] = static_cast<float>(in[i + 1]) / 255.0f;
    out[i + 2] = static_cast<float>(in[i + 2]) / 255.0f;
    out[i + 3] = static_cast<float>(in[i + 3]) / 255.0f;
  }
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]) / 255.0f;
  return image;
}

}  // namespace orvane_core::features::optical_flow
