/*
 * Turns an image file into 8-bit RGB and holds the helpers that the codecs share for allocation,
 * size limits and writing files. read_rgb picks a format from the extension, loads the whole file,
 * hands the bytes to one decoder and converts its outcome, exceptions included, into an error that
 * names the path. The too_large flag, set by the allocation and size checks, is carried through so
 * that a refused size can be told from damaged data.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include <fmt/format.h>

#include "orvane_core/camera/codecs/codecs.hpp"

namespace orvane_core::camera::codecs {

namespace {

// Changes only A to Z, so the result does not depend on the locale.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // When the system does not tell, the result sets no limit at all.
  if (pages <= 0 || page <= 0) return UINT64_MAX;
  const unsigned __int128 product = static_cast<unsigned __int128>(pages) * static_cast<unsigned long>(page);
  return product > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(product);
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  // One buffer of the file's size, read in one go; a file that grows meanwhile is read on in chunks.
  struct stat st;
  // Stays 0 when the size is unknown or not positive, as for a pipe; the buffer then starts at one
  // byte and doubles.
  std::size_t expected = 0;
  if (::fstat(::fileno(f), &st) == 0 && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  std::vector<std::uint8_t> bytes;
  try {
    // The extra byte lets the end of the file show without growing the buffer: for 1000 bytes, the
    // first read fills 1000 of 1001 and the second asks for 1 and gets 0.
    bytes.resize(expected + 1);
  } catch (const std::bad_alloc&) {
    std::fclose(f);
    return std::unexpected(std::string("the file does not fit in memory"));
  }
  std::size_t used = 0;
  while (true) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const std::size_t n = std::fread(bytes.data() + used, 1, bytes.size() - used, f);
    used += n;
    if (n == 0) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int err = errno;
  std::fclose(f);
  if (failed) return std::unexpected(std::string(std::strerror(err)));
  bytes.resize(used);
  return bytes;
}

}  // namespace

// Goes by the name alone; the contents are not looked at. The dot stays part of the extension
// here.
std::optional<Format> format_from_extension(const std::filesystem::path& path) {
  const std::string ext = lower_ascii(path.extension().string());
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jfif") return Format::Jpeg;
  if (ext == ".png") return Format::Png;
  if (ext == ".tif" || ext == ".tiff") return Format::Tiff;
  if (ext == ".webp") return Format::Webp;
  if (ext == ".exr") return Format::Exr;
  if (ext == ".gif") return Format::Gif;
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, CodecFailure> allocate_samples(std::uint64_t width, std::uint64_t height,
                                                                        std::uint64_t channels) {
  const unsigned __int128 n = static_cast<unsigned __int128>(width) * height * channels;
  // The 128-bit product does not wrap for real image sizes, so the comparison sees the true byte
  // count. Refusing here avoids relying on bad_alloc, which a system that overcommits memory may
  // not raise.
  if (n > physical_memory_bytes() || n > PTRDIFF_MAX)
    return std::unexpected(CodecFailure{fmt::format("a {}x{} image does not fit in memory", width, height), true});
  try {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(n), 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecFailure{fmt::format("a {}x{} image does not fit in memory", width, height), true});
  }
}

std::expected<void, CodecFailure> check_declared_size(std::uint64_t width, std::uint64_t height,
                                                      std::uint64_t data_bytes, std::uint64_t pixels_per_byte,
                                                      std::string_view format) {
  const unsigned __int128 pixels = static_cast<unsigned __int128>(width) * height;
  if (pixels > kMaxImagePixels)
    return std::unexpected(CodecFailure{
        fmt::format("a {}x{} image has more than the {} pixels a photograph may have", width, height, kMaxImagePixels),
        true});
  const unsigned __int128 held = static_cast<unsigned __int128>(data_bytes) * pixels_per_byte;
  // Small images are exempt, as fixed overheads and tiny files make the ratio meaningless there.
  // For 65x64, 4160 pixels, 10 bytes at 415 pixels each hold 4150 and are refused; at 416 they
  // hold exactly 4160 and pass.
  if (pixels > kMinDataPixels && pixels > held)
    return std::unexpected(CodecFailure{
        fmt::format("a {}x{} image cannot come from {} bytes of {} data", width, height, data_bytes, format), true});
  return {};
}

std::expected<ImageU8, ImageDecodeError> read_rgb(const std::filesystem::path& path) {
  using Kind = ImageDecodeError::Kind;
  const std::optional<Format> format = format_from_extension(path);
  if (!format) return std::unexpected(ImageDecodeError{Kind::UnsupportedExtension, path.string(), {}});
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(ImageDecodeError{Kind::Io, path.string(), bytes.error()});
  // Starts as a failure, because Decoded needs some value before the switch replaces it.
  Decoded decoded = std::unexpected(CodecFailure{});
  // Nothing a decoder throws leaves this function. bad_alloc is caught ahead of std::exception,
  // its base class, so that it counts as too large and not as damaged data.
  try {
    switch (*format) {
      case Format::Jpeg: decoded = decode_jpeg(*bytes); break;
      case Format::Png: decoded = decode_png(*bytes); break;
      case Format::Tiff: decoded = decode_tiff(*bytes); break;
      case Format::Webp: decoded = decode_webp(*bytes); break;
      case Format::Exr: decoded = decode_exr(*bytes); break;
      case Format::Gif: decoded = decode_gif(*bytes); break;
    }
  } catch (const std::bad_alloc&) {
    decoded = std::unexpected(CodecFailure{"the image does not fit in memory", true});
  } catch (const std::exception& e) {
    decoded = std::unexpected(CodecFailure{e.what(), false});
  } catch (...) {
    decoded = std::unexpected(CodecFailure{"the decoder failed", false});
  }
  if (!decoded) {
    const Kind kind = decoded.error().too_large ? Kind::TooLarge : Kind::Decode;
    return std::unexpected(ImageDecodeError{kind, path.string(), decoded.error().detail});
  }
  return std::move(*decoded);
}

// Replaces an existing file; empty input leaves an empty file. A failure part way can leave a
// partial file behind.
Written write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may reach the disk only at the close, so its result counts as much as that of
  // fwrite. The file is closed even when the write failed.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return std::unexpected(std::string("write failed"));
  return {};
}

}  // namespace orvane_core::camera::codecs
