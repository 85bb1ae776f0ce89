/*
 * Decodes JPEG bytes to 8-bit RGB, encodes grey or RGB images to a file, and reads sizes from
 * headers, all through TurboJPEG. Decoding reads the header first, checks the declared size
 * against the amount of data, and only then allocates and decompresses. CMYK images take a second
 * pass that folds the black ink into three channels. Failures come back as values, and every
 * TurboJPEG handle is released when its function returns.
 */
#include <turbojpeg.h>

#include <string>

#include "orvane_core/camera/codecs/codecs.hpp"

namespace orvane_core::camera::codecs {

namespace {

// Owns one TurboJPEG handle, which may be null when starting failed; callers test h before use.
// Copying is disabled because two owners would destroy the same handle twice.
struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

// At this ratio a 16000x16000 image, 256,000,000 pixels, needs at least 250,000 bytes of data.
constexpr std::uint64_t kJpegPixelsPerByte = 1024;

// The text belongs to the handle, so it is copied out while the handle still exists.
std::string tj_error(tjhandle h) { return std::string(tjGetErrorStr2(h)); }

}  // namespace

Decoded decode_jpeg(std::span<const std::uint8_t> bytes) {
  TjHandle tj(tjInitDecompress());
  if (!tj.h) return std::unexpected(CodecFailure{"cannot start the JPEG decoder"});
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                          &subsampling, &colorspace) != 0)
    return std::unexpected(CodecFailure{tj_error(tj.h)});
  if (width <= 0 || height <= 0) return std::unexpected(CodecFailure{"the JPEG image has no pixels"});
  // A Huffman-coded 8×8 block takes at least one bit, even progressive: 512 pixels a byte, here doubled.
  if (auto fits = check_declared_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                                      bytes.size(), kJpegPixelsPerByte, "JPEG");
      !fits)
    return std::unexpected(fits.error());
  // TurboJPEG does not convert CMYK or YCCK to RGB, so both are decoded to four samples a pixel
  // and converted below.
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  auto samples = allocate_samples(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), cmyk ? 4 : 3);
  if (!samples) return std::unexpected(samples.error());
  // Warnings (a few stray bytes, say) still leave a complete image; only errors refuse it.
  if (tjDecompress2(tj.h, bytes.data(), static_cast<unsigned long>(bytes.size()), samples->data(), width, 0, height,
                    cmyk ? TJPF_CMYK : TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(tj.h) != TJERR_WARNING)
    return std::unexpected(CodecFailure{tj_error(tj.h)});
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  if (!cmyk) return ImageU8(w, h, 3, std::move(*samples));
  // Decoded CMYK JPEGs hold inverted inks (Adobe's convention): R = C·K/255 and so on.
  auto rgb = allocate_samples(w, h, 3);
  if (!rgb) return std::unexpected(rgb.error());
  const std::size_t n = std::size_t{w} * h;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned k = (*samples)[4 * i + 3];
    // Adding 127 rounds to the nearest value: C = 200 with K = 128 gives (25600 + 127) / 255 =
    // 100. The largest product, 255 * 255, still yields 255, so the cast loses nothing.
    for (std::size_t c = 0; c < 3; ++c)
      (*rgb)[3 * i + c] = static_cast<std::uint8_t>((unsigned{(*samples)[4 * i + c]} * k + 127u) / 255u);
  }
  return ImageU8(w, h, 3, std::move(*rgb));
}

Written write_jpeg(const std::filesystem::path& path, const ImageU8& image, int quality) {
  if (image.channels() != 1 && image.channels() != 3) return std::unexpected(std::string("JPEG takes 1 or 3 channels"));
  TjHandle tj(tjInitCompress());
  if (!tj.h) return std::unexpected(std::string("cannot start the JPEG encoder"));
  // A null pointer makes TurboJPEG allocate the output itself. The buffer is then ours, and both
  // the failure and the success path must give it back with tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool grey = image.channels() == 1;
  if (tjCompress2(tj.h, image.bytes().data(), static_cast<int>(image.width()), 0, static_cast<int>(image.height()),
                  grey ? TJPF_GRAY : TJPF_RGB, &out, &size, grey ? TJSAMP_GRAY : TJSAMP_444, quality, 0) != 0) {
    std::string message = tj_error(tj.h);
    tjFree(out);
    return std::unexpected(message);
  }
  // The span only borrows the buffer, so the file is written before tjFree.
  Written written = write_file(path, std::span<const std::uint8_t>(out, size));
  tjFree(out);
  return written;
}

// Applies no limit on size or data, unlike decode_jpeg, and reports what the header declares.
HeaderSize jpeg_dimensions(std::span<const std::uint8_t> bytes) {
  TjHandle tj(tjInitDecompress());
  if (!tj.h) return std::unexpected(std::string("cannot start the JPEG decoder"));
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                          &subsampling, &colorspace) != 0)
    return std::unexpected(tj_error(tj.h));
  return Dimensions{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace orvane_core::camera::codecs
