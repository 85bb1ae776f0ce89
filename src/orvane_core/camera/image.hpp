#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace orvane_core::camera::image {

// Why a photograph could not be turned into pixels.
struct ImageDecodeError {
  enum class Kind {
    Io,                    // the file cannot be opened or read
    UnsupportedExtension,  // the extension names no format we decode
    Decode,                // the bytes are not a valid image of that format
    TooLarge,              // width × height × 3 overflows or cannot be allocated
  };
  Kind kind = Kind::Decode;
  std::string path;
  std::string detail;

  std::string message() const;
  bool operator==(const ImageDecodeError&) const = default;
};

// A read-only window onto interleaved 8-bit pixels held elsewhere (an owned image, a caller's array):
// the byte of channel c of pixel (x, y) is at y·row_stride + x·channels + c. Valid while the pixels are.
class ImageU8View {
public:
  ImageU8View() = default;
  // `bytes` runs from the first row's start to the last row's end; a stride below width·channels or
  // a span too short for the rows is a contract break.
  ImageU8View(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
              std::uint32_t channels, std::size_t row_stride);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t channels() const { return channels_; }
  std::size_t row_stride() const { return row_stride_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
  std::span<const std::uint8_t> bytes_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t channels_ = 0;
  std::size_t row_stride_ = 0;
};

// An owned 8-bit image with interleaved channels: the byte of channel c of pixel (x, y) is at
// (y·width + x)·channels + c. Moved, not shared; share through a reference-counted pointer.
class ImageU8 {
public:
  ImageU8() = default;
  // Wraps `bytes`; a length other than width·height·channels is a contract break.
  ImageU8(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::vector<std::uint8_t> bytes);

  // The photograph at `path` as 3-channel RGB. The decoder is chosen by the extension alone (jpg, jpeg,
  // jpe, jfif, png, tif, tiff, webp, exr, gif; any case); grey is replicated, alpha dropped, 16-bit
  // samples scaled, float samples clamped to [0, 1] and scaled.
  static std::expected<ImageU8, ImageDecodeError> read_rgb(const std::filesystem::path& path);

  // Each 2×2 block averaged, rounding half up; an odd last row or column is ignored.
  ImageU8 downsample_2x() const;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t channels() const { return channels_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::vector<std::uint8_t> into_bytes() && { return std::move(bytes_); }
  std::uint64_t byte_count() const { return bytes_.size(); }
  // The pixels as a view, rows width·channels bytes apart.
  ImageU8View view() const {
    return ImageU8View(bytes_, width_, height_, channels_, std::size_t{width_} * channels_);
  }

  bool operator==(const ImageU8&) const = default;

private:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t channels_ = 0;
};

// Successively halved copies of an image, finest first; level k+1 is level k's downsample_2x.
class ImageU8Pyramid {
public:
  // Up to `levels` levels (0 is a contract break), halving only while both sides are at least 2.
  static ImageU8Pyramid from_image(ImageU8 image, std::size_t levels);
  // from_image of a copy.
  static ImageU8Pyramid build(const ImageU8& image, std::size_t levels);
  // ⌊log2(min(width, height))⌋ + 1 in single precision, at least 2: the complete pyramid's level count.
  static std::size_t full_levels(std::uint32_t width, std::uint32_t height);

  const std::vector<ImageU8>& levels() const { return levels_; }
  std::size_t size() const { return levels_.size(); }
  const ImageU8& operator[](std::size_t i) const { return levels_[i]; }
  // The pixel bytes of all levels.
  std::uint64_t byte_count() const;

private:
  std::vector<ImageU8> levels_;
};

// A caller-owned float output with gradients, same layout as ImageU8, reused across calls.
struct ImageF32WithGrad {
  std::vector<float> values;
  std::vector<float> grad_x;
  std::vector<float> grad_y;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;

  // Reshapes and zeroes all three buffers, keeping their capacity.
  void resize(std::uint32_t width, std::uint32_t height, std::uint32_t channels);
};

}  // namespace orvane_core::camera::image
