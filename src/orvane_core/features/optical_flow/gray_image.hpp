#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane_core::features::optical_flow {

// One grey image in single precision, row-major: the value of pixel (c, r) is data[r·width + c]. The
// input of the dense flow and of the SIFT detector. Values lie in 0…1 when the image came from bytes.
struct GrayImage {
  std::vector<float> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Takes `data`, which must hold width·height values (contract break otherwise).
  static GrayImage from_data(std::uint32_t width, std::uint32_t height, std::vector<float> data);
  // Each byte divided by 255; `bytes` must hold width·height values (contract break otherwise).
  static GrayImage from_u8(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes);
  // The same from a 2-D view of bytes: pixel (c, r) at first[r·row_step + c·col_step], steps in bytes and
  // of either sign (such as a NumPy slice or transpose); rows in bands on the pool.
  static GrayImage from_u8_view(std::uint32_t width, std::uint32_t height, const std::uint8_t* first,
                                std::ptrdiff_t row_step, std::ptrdiff_t col_step);

  float at(std::uint32_t c, std::uint32_t r) const {
    return data[static_cast<std::size_t>(r) * width + c];
  }
  std::size_t pixel_count() const { return static_cast<std::size_t>(width) * height; }
  bool empty() const { return width == 0 || height == 0; }

  friend bool operator==(const GrayImage&, const GrayImage&) = default;
};

}  // namespace orvane_core::features::optical_flow
