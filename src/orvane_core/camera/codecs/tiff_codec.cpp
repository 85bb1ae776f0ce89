/*
 * Reads and writes TIFF images through libtiff, with decoding done entirely from bytes already in
 * memory. The static callbacks present a MemoryFile to libtiff as a seekable read-only file, and
 * both handlers keep its diagnostics off standard error, the first error landing in a Messages
 * that the caller turns into its result. Decoding opens the data, reads the declared size, checks
 * it against the limits, and only then allocates buffers and converts pixels. Writing goes
 * straight to a path, one scanline at a time. Messages and MemoryFile are reached by raw pointer,
 * so they must outlive the open TIFF handle.
 */
#include <tiffio.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orvane_core/camera/codecs/codecs.hpp"

namespace orvane_core::camera::codecs {

namespace {

// A view of the caller's bytes plus a read cursor. It owns nothing, so the bytes must stay alive
// until TIFFClose.
struct MemoryFile {
  std::span<const std::uint8_t> bytes;
  toff_t position = 0;
};

struct Messages {
  std::string error;
};

// Gives a short count at the end of the data: with 100 bytes and the cursor at 96, a request for
// 10 copies 4 and returns 4. The cursor test comes first because seek_proc may leave it past the
// end, where the subtraction for left would wrap.
tmsize_t read_proc(thandle_t h, void* out, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (n <= 0 || f->position >= f->bytes.size()) return 0;
  const std::size_t left = f->bytes.size() - static_cast<std::size_t>(f->position);
  const std::size_t take = static_cast<std::size_t>(n) < left ? static_cast<std::size_t>(n) : left;
  std::memcpy(out, f->bytes.data() + f->position, take);
  f->position += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return 0; }
// toff_t is unsigned, so a negative offset arrives as a huge value and the addition wraps back to
// the right place: SEEK_END with -4 on 100 bytes gives 96. The result is not limited to the data;
// read_proc returns 0 there.
toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = f->position;
  else if (whence == SEEK_END) base = f->bytes.size();
  f->position = base + offset;
  return f->position;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
// Returning 0 declines memory mapping, so libtiff fetches everything through read_proc.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* m = static_cast<Messages*>(user);
  // Only the first error is kept, so later ones that follow from it cannot replace it. Text beyond
  // 511 characters is cut by vsnprintf.
  if (m->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    m->error = text;
  }
  return 1;  // handled: nothing reaches standard error
}
int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Owns the libtiff open options, so every return path frees them. A copy would free the same
// pointer twice.
struct TiffOptions {
  TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
  ~TiffOptions() { TIFFOpenOptionsFree(o); }
};

// The declared samples against the data: libtiff's RGBA reader allocates a whole strip or tile of them
// before it reads any, so their bytes must fit what the file's bytes can inflate to (exactly for
// uncompressed samples, the codec's best ratio for PackBits, LZW and deflate, the loose bound for the
// rest) and stay within 8 bytes a pixel of the pixel limit. A codec libtiff lacks is refused first.
std::expected<void, CodecFailure> check_tiff_samples(TIFF* tif, std::uint32_t w, std::uint32_t h,
                                                     std::uint64_t data_bytes) {
  // These start values match the TIFF defaults, and the Defaulted getters supply a default when a
  // tag is absent.
  std::uint16_t compression = COMPRESSION_NONE, bits = 1, samples = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  if (!TIFFIsCODECConfigured(compression))
    return std::unexpected(CodecFailure{fmt::format("the TIFF compression {} is not supported", compression)});
  std::uint64_t ratio = kLooseDataPixelsPerByte;
  switch (compression) {
    case COMPRESSION_NONE: ratio = 1; break;
    case COMPRESSION_PACKBITS: ratio = 128; break;
    case COMPRESSION_LZW: ratio = 4096; break;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: ratio = 1032; break;
    default: break;
  }
  // The 128-bit type keeps the product exact: two 32-bit sides and two 16-bit counts need up to 96
  // bits. For 1000x1000 with 3 samples of 8 bits this is 3,000,000 bytes, which needs at least
  // 3,000,000 file bytes uncompressed but only 733 with LZW.
  const unsigned __int128 sample_bits = static_cast<unsigned __int128>(std::uint64_t{w} * h) * samples * bits;
  const unsigned __int128 sample_bytes = (sample_bits + 7) / 8;
  // The overall cap always applies, while the ratio test is skipped for images of at most
  // kMinDataPixels sample bytes.
  if (sample_bytes > static_cast<unsigned __int128>(kMaxImagePixels) * 8 ||
      (sample_bytes > kMinDataPixels && sample_bytes > static_cast<unsigned __int128>(data_bytes) * ratio))
    return std::unexpected(CodecFailure{
        fmt::format("a {}x{} image of {} samples of {} bits cannot come from {} bytes of TIFF data", w, h, samples,
                    bits, data_bytes),
        true});
  return {};
}

}  // namespace

Decoded decode_tiff(std::span<const std::uint8_t> bytes) {
  MemoryFile file{bytes, 0};
  Messages messages;
  TiffOptions options;
  TIFFOpenOptionsSetErrorHandlerExtR(options.o, tiff_on_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.o, tiff_on_warning, &messages);
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &file, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                map_proc, unmap_proc, options.o);
  // Reads messages when called, so it can still report an error recorded during decoding after the
  // handle is closed.
  auto failure = [&](const char* fallback) {
    return std::unexpected(CodecFailure{messages.error.empty() ? std::string(fallback) : messages.error});
  };
  if (!tif) return failure("not a TIFF file");
  // TIFFGetField leaves its target untouched when the tag is missing, so zero also stands for an
  // absent size.
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0) {
    TIFFClose(tif);
    return failure("the TIFF image has no pixels");
  }
  // The pixel limit here; the data bound is on the samples.
  auto fits = check_declared_size(w, h, bytes.size(), UINT64_MAX, "TIFF");
  if (fits) fits = check_tiff_samples(tif, w, h, bytes.size());
  if (!fits) {
    TIFFClose(tif);
    return std::unexpected(fits.error());
  }
  auto rgb = allocate_samples(w, h, 3);
  if (!rgb) {
    TIFFClose(tif);
    return std::unexpected(rgb.error());
  }
  auto raster = allocate_samples(w, h, 4);
  if (!raster) {
    TIFFClose(tif);
    return std::unexpected(raster.error());
  }
  // libtiff's RGBA interface converts every photometric and bit depth it knows to 8-bit RGBA.
  const int ok = TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<std::uint32_t*>(raster->data()),
                                           ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  if (!ok) return failure("the TIFF data cannot be decoded");
  const std::size_t n = std::size_t{w} * h;
  // Drops alpha and packs the pixels to three bytes. The TIFFGet macros take red from the low byte
  // of the integer, so 0xFF102030 gives 0x30, 0x20, 0x10. The memcpy reads that integer out of a
  // byte buffer.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t abgr;
    std::memcpy(&abgr, raster->data() + 4 * i, 4);
    (*rgb)[3 * i] = static_cast<std::uint8_t>(TIFFGetR(abgr));
    (*rgb)[3 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(abgr));
    (*rgb)[3 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(abgr));
  }
  return ImageU8(w, h, 3, std::move(*rgb));
}

Written write_tiff(const std::filesystem::path& path, const ImageU8& image) {
  const std::uint32_t c = image.channels();
  // Tested before the open, because mode "w" truncates an existing file.
  if (c != 1 && c != 3 && c != 4) return std::unexpected(std::string("TIFF takes 1, 3 or 4 channels"));
  Messages messages;
  TiffOptions options;
  TIFFOpenOptionsSetErrorHandlerExtR(options.o, tiff_on_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.o, tiff_on_warning, &messages);
  TIFF* tif = TIFFOpenExt(path.c_str(), "w", options.o);
  if (!tif) return std::unexpected(messages.error.empty() ? std::string("cannot create the TIFF file") : messages.error);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width());
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height());
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  // Photometric RGB accounts for three samples, so the fourth must be declared as extra; here it
  // is alpha not multiplied into the colours.
  if (c == 4) {
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  // TIFFWriteScanline takes a non-const buffer, so each row is copied out of the const image
  // first. Rows are read as tightly packed, width times channels bytes apart.
  std::vector<std::uint8_t> row(std::size_t{image.width()} * c);
  bool ok = true;
  for (std::uint32_t y = 0; y < image.height() && ok; ++y) {
    std::memcpy(row.data(), image.bytes().data() + std::size_t{y} * row.size(), row.size());
    ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
  }
  TIFFClose(tif);
  if (!ok) return std::unexpected(messages.error.empty() ? std::string("the TIFF encoder failed") : messages.error);
  return {};
}

// Opens the data as decode_tiff does but stops at the tags, with no pixel decoding and no size
// limits. An absent tag comes back as 0.
HeaderSize tiff_dimensions(std::span<const std::uint8_t> bytes) {
  MemoryFile file{bytes, 0};
  Messages messages;
  TiffOptions options;
  TIFFOpenOptionsSetErrorHandlerExtR(options.o, tiff_on_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.o, tiff_on_warning, &messages);
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &file, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                map_proc, unmap_proc, options.o);
  if (!tif) return std::unexpected(messages.error.empty() ? std::string("not a TIFF file") : messages.error);
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFClose(tif);
  return Dimensions{w, h};
}

}  // namespace orvane_core::camera::codecs
