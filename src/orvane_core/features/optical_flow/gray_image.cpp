/*
 * Builds grey float images, either by taking over a float list or by converting bytes through a
 * lookup table. The checked byte constructor is the stepped view with a row step of `width` and a
 * column step of 1, so both share one conversion loop, which runs over bands of rows.
 */
#include "orvane_core/features/optical_flow/gray_image.hpp"

#include <array>
#include <utility>

#include "orvane_core/features/optical_flow/row_bands.hpp"
#include "orvane_core/features/optical_flow/scratch_pool.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {

// The product is formed in `std::size_t`; in 32 bits 65536 × 65536 would wrap to 0 and match an
// empty list.
GrayImage GrayImage::from_data(std::uint32_t width, std::uint32_t height, std::vector<float> data) {
  ORVANE_CHECK(data.size() == static_cast<std::size_t>(width) * height,
               "grey image data length differs from width * height");
  GrayImage image;
  image.data = std::move(data);
  image.width = width;
  image.height = height;
  return image;
}

namespace {

// Each byte's value is its one division, so a table gives the bits of the plain loop.
const std::array<float, 256>& byte_values() {
  // A function-local static is filled once, on first use, even when several threads arrive
  // together; afterwards it is only read.
  static const std::array<float, 256> kValues = [] {
    std::array<float, 256> t{};
    for (int b = 0; b < 256; ++b) t[static_cast<std::size_t>(b)] = static_cast<float>(b) / 255.0f;
    return t;
  }();
  return kValues;
}

}  // namespace

GrayImage GrayImage::from_u8(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes) {
  const std::size_t n = static_cast<std::size_t>(width) * height;
  // Checked here because the view below gets a bare pointer and cannot tell how many bytes lie
  // behind it.
  ORVANE_CHECK(bytes.size() == n, "grey image byte count differs from width * height");
  return from_u8_view(width, height, bytes.data(), static_cast<std::ptrdiff_t>(width), 1);
}

// The caller guarantees that every position reached through the steps is readable.
GrayImage GrayImage::from_u8_view(std::uint32_t width, std::uint32_t height, const std::uint8_t* first,
                                  std::ptrdiff_t row_step, std::ptrdiff_t col_step) {
  const std::size_t n = static_cast<std::size_t>(width) * height;
  GrayImage image;
  image.width = width;
  image.height = height;
  image.data = take_scratch(n);  // every value is written below
  const std::array<float, 256>& values = byte_values();
  float* out = image.data.data();
  for_row_bands(height, width, [&](std::uint32_t lo, std::uint32_t hi) {
    for (std::uint32_t r = lo; r < hi; ++r) {
      const std::uint8_t* in = first + static_cast<std::ptrdiff_t>(r) * row_step;
      // Each row writes only its own `width` values, so bands can run at the same time without
      // locking.
      float* o = out + static_cast<std::size_t>(r) * width;
      // Adjacent bytes get their own loop, free of the multiplication by the step.
      if (col_step == 1) {
        for (std::uint32_t c = 0; c < width; ++c) o[c] = values[in[c]];
      } else {
        for (std::uint32_t c = 0; c < width; ++c) o[c] = values[in[static_cast<std::ptrdiff_t>(c) * col_step]];
      }
    }
  });
  return image;
}

}  // namespace orvane_core::features::optical_flow
