#pragma once

// The photograph codecs behind ImageU8::read_rgb: one file per format over its Debian library. Decoders
// turn whatever pixel type the file holds into 8-bit RGB; encoders write lossless copies (and JPEG).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/camera/image.hpp"

namespace orvane_core::camera::codecs {

using image::ImageDecodeError;
using image::ImageU8;

enum class Format { Jpeg, Png, Tiff, Webp, Exr, Gif };

// The format named by the path's extension (case-insensitive), or nothing.
std::optional<Format> format_from_extension(const std::filesystem::path& path);

// The file read whole, then decoded by the decoder its extension names.
std::expected<ImageU8, ImageDecodeError> read_rgb(const std::filesystem::path& path);

// A decoder's refusal: the detail text, and whether it was the image's size.
struct CodecFailure {
  std::string detail;
  bool too_large = false;
};
using Decoded = std::expected<ImageU8, CodecFailure>;

// A zeroed RGB buffer of width × height, or TooLarge when the size overflows, passes the machine's
// physical memory or cannot be allocated.
std::expected<std::vector<std::uint8_t>, CodecFailure> allocate_samples(std::uint64_t width, std::uint64_t height,
                                                                        std::uint64_t channels);

// The most pixels a photograph may have (16384 × 16384): a header that declares more is refused before
// anything is allocated for it.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 28;
// Pixels a byte for codings without a tight bound of their own (WebP, OpenEXR, most TIFF codecs): forty
// times what a strongly compressed photograph reaches, yet a small file cannot claim a huge image.
inline constexpr std::uint64_t kLooseDataPixelsPerByte = 4096;
// Sizes this small are never refused for want of data.
inline constexpr std::uint64_t kMinDataPixels = 4096;

// Refuses a declared size (TooLarge) before its pixels are allocated: more than kMaxImagePixels, or
// more pixels than `data_bytes` of the format's data can hold at `pixels_per_byte`, the most its best
// compression yields. `format` names the data in the sentence.
std::expected<void, CodecFailure> check_declared_size(std::uint64_t width, std::uint64_t height,
                                                      std::uint64_t data_bytes, std::uint64_t pixels_per_byte,
                                                      std::string_view format);

Decoded decode_jpeg(std::span<const std::uint8_t> bytes);
Decoded decode_png(std::span<const std::uint8_t> bytes);
Decoded decode_tiff(std::span<const std::uint8_t> bytes);
Decoded decode_webp(std::span<const std::uint8_t> bytes);
Decoded decode_exr(std::span<const std::uint8_t> bytes);
Decoded decode_gif(std::span<const std::uint8_t> bytes);

// An image's stored width and height, read from its header.
struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Dimensions&) const = default;
};
using HeaderSize = std::expected<Dimensions, std::string>;

HeaderSize jpeg_dimensions(std::span<const std::uint8_t> bytes);
HeaderSize tiff_dimensions(std::span<const std::uint8_t> bytes);
HeaderSize webp_dimensions(std::span<const std::uint8_t> bytes);
HeaderSize exr_dimensions(std::span<const std::uint8_t> bytes);

// The width and height from the header of the format the extension names (case-insensitive); no EXIF
// rotation. JPEG, PNG, TIFF, WebP, OpenEXR, GIF, BMP, ICO, TGA, PNM, DDS, HDR, Farbfeld and QOI.
HeaderSize image_dimensions(const std::filesystem::path& path);
// The same from a file's bytes, the format named by `extension` ("png", ".PNG", ...).
HeaderSize image_dimensions_of(std::span<const std::uint8_t> bytes, std::string_view extension);

using Written = std::expected<void, std::string>;

// 1 or 3 channels, quality 1–100.
Written write_jpeg(const std::filesystem::path& path, const ImageU8& image, int quality);
// 1 to 4 channels (grey, grey + alpha, RGB, RGBA), 8 bits.
Written write_png(const std::filesystem::path& path, const ImageU8& image);
// 8-bit RGBA rows of width × 4 bytes, tightly packed, as PNG bytes in memory; a fast level (1) with the
// Up filter, which suits screen pictures of flat panels. The encoder's message on failure.
std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                                                      std::span<const std::uint8_t> rgba);
// 1 or 3 channels of 16-bit samples, row-major interleaved.
Written write_png16(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                    std::uint32_t channels, std::span<const std::uint16_t> samples);
// 1, 3 or 4 channels, deflate-compressed.
Written write_tiff(const std::filesystem::path& path, const ImageU8& image);
// 3 or 4 channels, lossless.
Written write_webp_lossless(const std::filesystem::path& path, const ImageU8& image);
// 3 or 4 channels as half floats v/255.
Written write_exr(const std::filesystem::path& path, const ImageU8& image);
// 1 or 3 channels with at most 256 distinct colours, which become the palette.
Written write_gif(const std::filesystem::path& path, const ImageU8& image);

// Writes bytes to a file whole.
Written write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace orvane_core::camera::codecs
