/*
 * Decodes WebP data to 8-bit RGB, writes RGB or RGBA images as lossless WebP, and reads dimensions
 * from the header alone. Decoding takes the size from the header first, checks it against the data
 * length, and only then allocates the buffer that libwebp fills directly.
 */
#include <webp/decode.h>
#include <webp/encode.h>

#include "orvane_core/camera/codecs/codecs.hpp"

namespace orvane_core::camera::codecs {

Decoded decode_webp(std::span<const std::uint8_t> bytes) {
  int width = 0, height = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height) || width <= 0 || height <= 0)
    return std::unexpected(CodecFailure{"not a WebP image"});
  if (auto fits = check_declared_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                                      bytes.size(), kLooseDataPixelsPerByte, "WebP");
      !fits)
    return std::unexpected(fits.error());
  auto samples = allocate_samples(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), 3);
  if (!samples) return std::unexpected(samples.error());
  // Rows are packed without padding: a width of 100 gives a stride of 300 bytes, matching the
  // three channels allocated.
  const int stride = width * 3;
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), samples->data(), samples->size(), stride))
    return std::unexpected(CodecFailure{"the WebP data cannot be decoded"});
  return ImageU8(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 3, std::move(*samples));
}

Written write_webp_lossless(const std::filesystem::path& path, const ImageU8& image) {
  const int w = static_cast<int>(image.width());
  const int h = static_cast<int>(image.height());
  // The encoder allocates the output and stores its address here; that memory belongs to this
  // function and must go back through WebPFree.
  std::uint8_t* out = nullptr;
  std::size_t size = 0;
  if (image.channels() == 3)
    size = WebPEncodeLosslessRGB(image.bytes().data(), w, h, w * 3, &out);
  else if (image.channels() == 4)
    size = WebPEncodeLosslessRGBA(image.bytes().data(), w, h, w * 4, &out);
  else
    return std::unexpected(std::string("WebP takes 3 or 4 channels"));
  // The encoders report failure as size 0. The pointer may still be null then, which WebPFree
  // accepts.
  if (size == 0) {
    WebPFree(out);
    return std::unexpected(std::string("the WebP encoder failed"));
  }
  // The span only views the encoder's buffer, so the file is written before the buffer is freed
  // and the result is held until afterwards.
  Written written = write_file(path, std::span<const std::uint8_t>(out, size));
  WebPFree(out);
  return written;
}

HeaderSize webp_dimensions(std::span<const std::uint8_t> bytes) {
  int width = 0, height = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height) || width <= 0 || height <= 0)
    return std::unexpected(std::string("not a WebP image"));
  return Dimensions{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace orvane_core::camera::codecs
