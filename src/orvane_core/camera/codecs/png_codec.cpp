/*
 * Decodes PNG data to 8-bit RGB and encodes 8-bit and 16-bit images, using libpng. Decoding and
 * the RGBA encoder use the row-level interface, where an error callback stores its message in a
 * heap state and jumps back to the setjmp in read_png or write_png_rows. The outer functions
 * create the state and the libpng structs, run that inner step, destroy the structs on success and
 * failure alike, and only then turn the state into a result. The two file writers use libpng's
 * simplified interface instead, which reports errors through its return value.
 */
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvane_core/camera/codecs/codecs.hpp"

namespace orvane_core::camera::codecs {

namespace {

// Everything the decode touches after setjmp lives here, on the heap, so that a longjmp leaves it intact.
struct PngRead {
  // Borrowed from the caller of decode_png, and must stay valid until the read ends.
  std::span<const std::uint8_t> bytes;
  // Stays at or below bytes.size(); on_read relies on this for its subtraction.
  std::size_t position = 0;
  std::string error;
  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
  CodecFailure failure;
  // True when the size was refused and failure holds the reason; otherwise a failed read has left
  // its text in error.
  bool failed = false;
};

// libpng requires that an error handler does not return. The message is copied into the state
// first, because the jump abandons the frames of libpng beneath.
void on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngRead*>(png_get_error_ptr(png));
  state->error = message ? message : "the PNG data cannot be decoded";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<PngRead*>(png_get_io_ptr(png));
  // Comparing length with what is left avoids the overflow that position + length could have.
  if (state->bytes.size() - state->position < length) png_error(png, "the PNG data ends early");
  std::memcpy(out, state->bytes.data() + state->position, length);
  state->position += length;
}

// Deflate turns at most 1032 bytes out of one (a 258-byte match in two bits).
constexpr std::uint64_t kDeflateRatio = 1032;

// No object with a destructor may live in read_png's frame, which a longjmp can leave.
bool allocate_pixels(PngRead* state, std::uint32_t w, std::uint32_t h, std::uint32_t bits_per_pixel) {
  // Every row holds at least its packed samples, so the declared size needs that much inflated data.
  const std::uint64_t per_byte = std::max<std::uint64_t>(1, kDeflateRatio * 8 / std::max(1u, bits_per_pixel));
  // For 8-bit RGB, 24 bits a pixel, the bound is 1032 * 8 / 24 = 344 pixels a byte. A 200x200
  // image in a 74-byte file is refused, as 40000 is more than 74 * 344 = 25456.
  if (auto fits = check_declared_size(w, h, state->bytes.size(), per_byte, "PNG"); !fits) {
    state->failure = fits.error();
    state->failed = true;
    return false;
  }
  auto samples = allocate_samples(w, h, 3);
  if (!samples) {
    state->failure = samples.error();
    state->failed = true;
    return false;
  }
  state->pixels = std::move(*samples);
  return true;
}

// Reads into state->pixels; false on a libpng error (state->error) or a size refusal (state->failure).
bool read_png(png_structp png, png_infop info, PngRead* state, std::uint32_t* width, std::uint32_t* height) {
  // Returns 0 when first called and non-zero when on_error jumps back, so every libpng error below
  // ends as false. It must come before the calls that can fail.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, state, on_read);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  const int color = png_get_color_type(png, info);
  // Taken before the transformations are applied, because the data bound depends on the depth and
  // channels stored in the file, not on the RGB that comes out.
  const std::uint32_t bits_per_pixel =
      static_cast<std::uint32_t>(png_get_bit_depth(png, info)) * png_get_channels(png, info);
  // Palette and low-depth grey to 8 bits, transparency to alpha, 16 bits rounded to 8, then grey to RGB
  // and alpha dropped: every PNG comes out as 8-bit RGB.
  png_set_expand(png);
  png_set_scale_16(png);
  // Expansion turns a tRNS chunk into an alpha channel even where the colour type has none, so
  // both cases need the strip.
  if (color & PNG_COLOR_MASK_ALPHA || png_get_valid(png, info, PNG_INFO_tRNS)) png_set_strip_alpha(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  // Makes the row size reported next include the transformations requested above.
  png_read_update_info(png, info);
  // The row pointers are spaced w * 3 bytes apart. With any longer row, libpng would write past
  // its place in the buffer.
  if (png_get_rowbytes(png, info) != std::size_t{w} * 3) png_error(png, "unexpected PNG row layout");
  if (!allocate_pixels(state, w, h, bits_per_pixel)) return false;
  // The pointers are kept in the state because a vector local to this function would be skipped by
  // a longjmp.
  state->rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) state->rows[y] = state->pixels.data() + std::size_t{y} * w * 3;
  png_read_image(png, state->rows.data());
  // Reads on to the end of the file, so damage after the last row can still fail the decode.
  png_read_end(png, nullptr);
  *width = w;
  *height = h;
  return true;
}

// Encodes in two passes: the first, with no buffer, only asks for the size, and the second fills a
// buffer of that size. The stride counts samples, not bytes, for 8-bit and 16-bit data alike.
Written write_png_image(const std::filesystem::path& path, png_image& image, const void* data, std::ptrdiff_t stride) {
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, data, static_cast<png_int_32>(stride), nullptr))
    return std::unexpected(std::string(image.message));
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, data, static_cast<png_int_32>(stride), nullptr))
    return std::unexpected(std::string(image.message));
  // The second call sets size to the bytes really written.
  out.resize(size);
  return write_file(path, out);
}

// The encoder's state, on the heap for the same reason as PngRead's.
struct PngWrite {
  std::vector<std::uint8_t> out;
  std::string error;
};

void on_write_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngWrite*>(png_get_error_ptr(png));
  state->error = message ? message : "the PNG encoder failed";
  png_longjmp(png, 1);
}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngWrite*>(png_get_io_ptr(png));
  state->out.insert(state->out.end(), data, data + length);
}

// The output is gathered in memory, so there is nothing to flush.
void on_flush(png_structp) {}

// rgba must hold w * h * 4 bytes; encode_png_rgba checks this before the call. On false, the
// reason is in state->error.
bool write_png_rows(png_structp png, png_infop info, PngWrite* state, std::uint32_t w, std::uint32_t h,
                    const std::uint8_t* rgba) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, state, on_write, on_flush);
  // The fastest deflate level and one fixed filter cost some file size, but the pixels remain
  // exact.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, rgba + std::size_t{y} * w * 4);
  png_write_end(png, info);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                                                      std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0) return std::unexpected(std::string("Image width or height is zero in IHDR"));
  // Dividing avoids overflow in width * height * 4, and needs the zero check above. For 3x2, 20
  // bytes give 20 / 4 / 3 = 1 full row and are refused, while 24 give 2 and pass. Surplus bytes
  // are ignored.
  if (rgba.size() / 4 / width < height) return std::unexpected(std::string("the pixels are fewer than the size"));
  auto state = std::make_unique<PngWrite>();
  // Only a starting capacity, a quarter of the raw pixels plus some room; on_write lets the vector
  // grow beyond it.
  state->out.reserve(std::size_t{width} * height + 1024);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state.get(), on_write_error, on_warning);
  if (!png) return std::unexpected(std::string("cannot start the PNG encoder"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string("cannot start the PNG encoder"));
  }
  const bool ok = write_png_rows(png, info, state.get(), width, height, rgba.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) return std::unexpected(state->error);
  // The vector is a member of the state, so without the move it would be copied.
  return std::move(state->out);
}

Decoded decode_png(std::span<const std::uint8_t> bytes) {
  // Only a test: the read position still starts at 0, and libpng reads the signature again itself.
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::unexpected(CodecFailure{"not a PNG file"});
  auto state = std::make_unique<PngRead>();
  state->bytes = bytes;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state.get(), on_error, on_warning);
  if (!png) return std::unexpected(CodecFailure{"cannot start the PNG decoder"});
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(CodecFailure{"cannot start the PNG decoder"});
  }
  std::uint32_t width = 0, height = 0;
  const bool ok = read_png(png, info, state.get(), &width, &height);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) {
    // A size refusal must be looked for first, since it leaves error empty.
    if (state->failed) return std::unexpected(state->failure);
    return std::unexpected(CodecFailure{state->error});
  }
  return ImageU8(width, height, 3, std::move(state->pixels));
}

Written write_png(const std::filesystem::path& path, const ImageU8& image) {
  static constexpr png_uint_32 formats[] = {PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
  // Keeps the index into formats, channels - 1, between 0 and 3.
  if (image.channels() < 1 || image.channels() > 4) return std::unexpected(std::string("PNG takes 1 to 4 channels"));
  png_image p;
  // libpng expects the whole struct to be zero before version and the other fields are set.
  std::memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  p.width = image.width();
  p.height = image.height();
  p.format = formats[image.channels() - 1];
  return write_png_image(path, p, image.bytes().data(), std::ptrdiff_t{image.width()} * image.channels());
}

Written write_png16(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                    std::uint32_t channels, std::span<const std::uint16_t> samples) {
  if (channels != 1 && channels != 3) return std::unexpected(std::string("16-bit PNG takes 1 or 3 channels"));
  if (samples.size() != std::size_t{width} * height * channels)
    return std::unexpected(std::string("sample count does not match the size"));
  png_image p;
  std::memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  p.width = width;
  p.height = height;
  // The linear flag tells libpng that the samples are 16-bit values in linear light.
  p.format = (channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB) | PNG_FORMAT_FLAG_LINEAR;
  return write_png_image(path, p, samples.data(), std::ptrdiff_t{width} * channels);
}

}  // namespace orvane_core::camera::codecs
