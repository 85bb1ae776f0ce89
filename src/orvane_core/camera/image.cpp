/*
 * Holds 8-bit interleaved images, views onto them and pyramids of halved copies. The constructors
 * compare buffer length with dimensions once, and the pixel loops rely on that instead of testing
 * bounds. Reading a photograph is handed to the codecs, whose failures come back as an
 * ImageDecodeError for message() to put into words. A pyramid is built by applying downsample_2x
 * to its latest level until enough levels exist or a side gets too short.
 */
#include "orvane_core/camera/image.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::image {

std::string ImageDecodeError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("cannot read {}: {}", path, detail);
    case Kind::UnsupportedExtension:
      return fmt::format("cannot read {}: the extension names no supported image format", path);
    // Decode and TooLarge share their wording; only the detail tells them apart.
    case Kind::Decode:
      return fmt::format("cannot decode {}: {}", path, detail);
    case Kind::TooLarge:
      return fmt::format("cannot decode {}: {}", path, detail);
  }
  // Reached only by a kind outside the enumerators.
  return {};
}

ImageU8View::ImageU8View(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                         std::uint32_t channels, std::size_t row_stride)
    : bytes_(bytes), width_(width), height_(height), channels_(channels), row_stride_(row_stride) {
  // 128-bit arithmetic keeps the size checks exact where height × stride would pass 64 bits.
  const unsigned __int128 row = static_cast<unsigned __int128>(width) * channels;
  // With at most one row the stride is never used to reach another, so any value is accepted.
  ORVANE_CHECK(row <= row_stride || height <= 1, "ImageU8View: the row stride is shorter than a row");
  const unsigned __int128 span =
      height == 0 || row == 0 ? 0 : static_cast<unsigned __int128>(height - 1) * row_stride + row;
  // The last row needs no padding: width 4, 3 channels, stride 16 and height 2 need 16 + 12 = 28
  // bytes.
  ORVANE_CHECK(bytes.size() >= span, "ImageU8View: the bytes are too short for the rows");
}

ImageU8::ImageU8(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::vector<std::uint8_t> bytes)
    : bytes_(std::move(bytes)), width_(width), height_(height), channels_(channels) {
  // The product of three u32 can pass 64 bits; compare it exactly.
  const unsigned __int128 product = static_cast<unsigned __int128>(std::uint64_t{width} * height) * channels;
  if (bytes_.size() != product) {
    // A product beyond 64 bits is described in words, since the cast used for printing would cut
    // it off.
    const std::string shown = product > UINT64_MAX ? std::string("more than 2^64") :
                                                     fmt::format("{}", static_cast<std::uint64_t>(product));
    const std::string message = fmt::format("ImageU8::new: data length {} does not match {}x{}x{} = {}",
                                            bytes_.size(), width, height, channels, shown);
    ::orvane::contract_violation(message.c_str());
  }
}

std::expected<ImageU8, ImageDecodeError> ImageU8::read_rgb(const std::filesystem::path& path) {
  return codecs::read_rgb(path);
}

ImageU8 ImageU8::downsample_2x() const {
  // Integer halving drops an odd last column, so 5×3 becomes 2×1 and a side of 1 becomes 0.
  const std::uint32_t w = width_ / 2;
  const std::uint32_t h = height_ / 2;
  const std::size_t c = channels_;
  std::vector<std::uint8_t> out(std::size_t{w} * h * c, 0);
  const std::size_t src_row = std::size_t{width_} * c;
  const std::size_t dst_row = std::size_t{w} * c;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* top = bytes_.data() + std::size_t{2} * y * src_row;
    // Row 2y + 1 always exists because y stays below height / 2.
    const std::uint8_t* bottom = top + src_row;
    std::uint8_t* dst = out.data() + std::size_t{y} * dst_row;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t s = std::size_t{2} * x * c;
      for (std::size_t k = 0; k < c; ++k) {
        // Adding 2 before the shift rounds halves up: 1, 2, 2, 1 sum to 6, and (6 + 2) >> 2 = 2.
        // Four bytes of 255 give 1022 >> 2 = 255, so the result fits a byte.
        const unsigned sum = unsigned{top[s + k]} + top[s + c + k] + bottom[s + k] + bottom[s + c + k] + 2u;
        dst[std::size_t{x} * c + k] = static_cast<std::uint8_t>(sum >> 2);
      }
    }
  }
  return ImageU8(w, h, channels_, std::move(out));
}

ImageU8Pyramid ImageU8Pyramid::from_image(ImageU8 image, std::size_t levels) {
  ORVANE_CHECK(levels != 0, "Pyramid must have at least 1 level");
  ImageU8Pyramid p;
  p.levels_.reserve(levels);
  p.levels_.push_back(std::move(image));
  while (p.levels_.size() < levels) {
    const ImageU8& last = p.levels_.back();
    // Another halving would leave a side of 0, so the pyramid may end with fewer levels than
    // requested.
    if (last.width() < 2 || last.height() < 2) break;
    ImageU8 next = last.downsample_2x();
    p.levels_.push_back(std::move(next));
  }
  return p;
}

ImageU8Pyramid ImageU8Pyramid::build(const ImageU8& image, std::size_t levels) {
  // from_image takes ownership of its pixels, so they are copied to leave the caller's image
  // intact.
  std::vector<std::uint8_t> copy(image.bytes().begin(), image.bytes().end());
  return from_image(ImageU8(image.width(), image.height(), image.channels(), std::move(copy)), levels);
}

std::size_t ImageU8Pyramid::full_levels(std::uint32_t width, std::uint32_t height) {
  std::uint32_t m = width < height ? width : height;
  // Avoids the logarithm of 0, which is minus infinity.
  if (m == 0) m = 1;
  const float k = std::floor(std::log2(static_cast<float>(m)));
  // Saturating float-to-size conversion; k is finite and non-negative here.
  const std::size_t levels = k <= 0.0f ? 0 : static_cast<std::size_t>(k);
  // For 640×480, log2 of 480 floors to 8, giving 9 levels with a shortest side of 480, 240, 120,
  // 60, 30, 15, 7, 3 and 1.
  return (levels < 1 ? 1 : levels) + 1;
}

std::uint64_t ImageU8Pyramid::byte_count() const {
  std::uint64_t total = 0;
  for (const ImageU8& level : levels_) total += level.byte_count();
  return total;
}

void ImageF32WithGrad::resize(std::uint32_t w, std::uint32_t h, std::uint32_t c) {
  width = w;
  height = h;
  channels = c;
  const std::size_t n = std::size_t{w} * h * c;
  for (std::vector<float>* buffer : {&values, &grad_x, &grad_y}) {
    // Without the clear, resize would zero only newly added elements and leave old values in
    // place.
    buffer->clear();
    buffer->resize(n, 0.0f);
  }
}

}  // namespace orvane_core::camera::image
