/*
 * Converts OpenEXR images to and from 8-bit RGB through the library's RGBA interface. Decoding
 * reads from memory through MemoryStream: the header gives the data window, its size is checked
 * against the data, then the half-float pixels are read and each colour channel passes through
 * to_u8. Writing goes the other way, dividing bytes by 255, and goes straight to a path. The
 * header-only query repeats the window arithmetic but reads no pixels.
 */
#include <OpenEXR/ImfArray.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfRgbaFile.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane_core/camera/codecs/codecs.hpp"

namespace orvane_core::camera::codecs {

namespace {

// Lets OpenEXR read from a byte span. It holds a view, not a copy, so the bytes must outlive the
// stream.
class MemoryStream final : public Imf::IStream {
public:
  explicit MemoryStream(std::span<const std::uint8_t> bytes) : Imf::IStream("memory"), bytes_(bytes) {}
  bool read(char c[], int n) override {
    // position_ never passes the end, so the subtraction cannot wrap; a short read is reported by
    // throwing, as OpenEXR expects of a stream.
    if (n < 0 || bytes_.size() - position_ < static_cast<std::size_t>(n))
      throw std::runtime_error("the EXR data ends early");
    std::memcpy(c, bytes_.data() + position_, static_cast<std::size_t>(n));
    position_ += static_cast<std::size_t>(n);
    // The result tells whether bytes remain, not whether this read succeeded.
    return position_ < bytes_.size();
  }
  std::uint64_t tellg() override { return position_; }
  // Clamping a seek past the end keeps position_ within the span, which the length check in read
  // relies on.
  void seekg(std::uint64_t pos) override { position_ = pos > bytes_.size() ? bytes_.size() : pos; }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Linear [0, 1] to [0, 255], rounding to nearest; NaN and negatives give 0, values above 1 give 255.
std::uint8_t to_u8(float v) {
  // Written as a negated comparison because NaN fails every comparison and so lands here too.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  // For example 0.5 gives 127.5 + 0.5 = 128.
  return static_cast<std::uint8_t>(std::floor(v * 255.0f + 0.5f));
}

}  // namespace

Decoded decode_exr(std::span<const std::uint8_t> bytes) {
  MemoryStream stream(bytes);
  Imf::RgbaInputFile file(stream, 0);
  const Imath::Box2i window = file.dataWindow();
  // The window's corners are both inclusive, so 0 to 799 is 800 wide. The 64-bit arithmetic keeps
  // extreme corners from overflowing an int.
  const std::int64_t w64 = std::int64_t{window.max.x} - window.min.x + 1;
  const std::int64_t h64 = std::int64_t{window.max.y} - window.min.y + 1;
  if (w64 <= 0 || h64 <= 0 || w64 > UINT32_MAX || h64 > UINT32_MAX)
    return std::unexpected(CodecFailure{"the EXR image has no pixels"});
  const auto w = static_cast<std::uint32_t>(w64);
  const auto h = static_cast<std::uint32_t>(h64);
  if (auto fits = check_declared_size(w, h, bytes.size(), kLooseDataPixelsPerByte, "OpenEXR"); !fits)
    return std::unexpected(fits.error());
  auto rgb = allocate_samples(w, h, 3);
  if (!rgb) return std::unexpected(rgb.error());
  // The half-float pixels take 8 bytes each and go through the same checked allocation as the
  // result.
  auto raw = allocate_samples(w, h, sizeof(Imf::Rgba));
  if (!raw) return std::unexpected(raw.error());
  auto* pixels = reinterpret_cast<Imf::Rgba*>(raw->data());
  // The frame buffer is addressed by data-window coordinates, so its base sits before the first pixel.
  file.setFrameBuffer(pixels - window.min.x - std::ptrdiff_t{window.min.y} * w, 1, w);
  // Rows are named in window coordinates, both ends included. With a window 100 wide that starts
  // at (10, 20), the base lies 2010 pixels early and pixel (10, 20) lands in pixels[0].
  file.readPixels(window.min.y, window.max.y);
  const std::size_t n = std::size_t{w} * h;
  // Alpha is dropped without being applied to the colours.
  for (std::size_t i = 0; i < n; ++i) {
    (*rgb)[3 * i] = to_u8(static_cast<float>(pixels[i].r));
    (*rgb)[3 * i + 1] = to_u8(static_cast<float>(pixels[i].g));
    (*rgb)[3 * i + 2] = to_u8(static_cast<float>(pixels[i].b));
  }
  return ImageU8(w, h, 3, std::move(*rgb));
}

Written write_exr(const std::filesystem::path& path, const ImageU8& image) {
  const std::uint32_t c = image.channels();
  if (c != 3 && c != 4) return std::unexpected(std::string("EXR takes 3 or 4 channels"));
  try {
    const int w = static_cast<int>(image.width());
    const int h = static_cast<int>(image.height());
    std::vector<Imf::Rgba> pixels(std::size_t{image.width()} * image.height());
    const auto bytes = image.bytes();
    // A half is within 2^-12 of v/255, about 0.06 of an 8-bit step, so to_u8 would round it back
    // to the same byte.
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      pixels[i].r = bytes[c * i] / 255.0f;
      pixels[i].g = bytes[c * i + 1] / 255.0f;
      pixels[i].b = bytes[c * i + 2] / 255.0f;
      pixels[i].a = c == 4 ? bytes[c * i + 3] / 255.0f : 1.0f;
    }
    Imf::RgbaOutputFile file(path.c_str(), w, h, c == 4 ? Imf::WRITE_RGBA : Imf::WRITE_RGB);
    // The output window starts at (0, 0), so the base needs no offset here.
    file.setFrameBuffer(pixels.data(), 1, image.width());
    file.writePixels(h);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

// Library exceptions become the error text. No size limit applies, since no pixels are allocated.
HeaderSize exr_dimensions(std::span<const std::uint8_t> bytes) {
  try {
    MemoryStream stream(bytes);
    Imf::RgbaInputFile file(stream, 0);
    const Imath::Box2i window = file.dataWindow();
    const std::int64_t w = std::int64_t{window.max.x} - window.min.x + 1;
    const std::int64_t h = std::int64_t{window.max.y} - window.min.y + 1;
    if (w <= 0 || h <= 0 || w > UINT32_MAX || h > UINT32_MAX) return std::unexpected(std::string("the EXR image has no pixels"));
    return Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace orvane_core::camera::codecs
