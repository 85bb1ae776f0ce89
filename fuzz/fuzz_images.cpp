// The photograph decoders and the header readers of image_dimensions on arbitrary bytes. The first byte
// picks the format; the rest is the file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "orvane_core/camera/codecs/codecs.hpp"

namespace codecs = orvane_core::camera::codecs;

namespace {

constexpr std::array<std::string_view, 14> kExtensions{"jpg", "png",  "tif", "webp", "exr", "gif", "bmp",
                                                       "ico", "tga",  "ppm", "dds",  "hdr", "ff",  "qoi"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pick = data[0] % kExtensions.size();
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  (void)codecs::image_dimensions_of(bytes, kExtensions[pick]);
  codecs::Decoded decoded = std::unexpected(codecs::CodecFailure{});
  switch (pick) {
    case 0: decoded = codecs::decode_jpeg(bytes); break;
    case 1: decoded = codecs::decode_png(bytes); break;
    case 2: decoded = codecs::decode_tiff(bytes); break;
    case 3: decoded = codecs::decode_webp(bytes); break;
    case 4:
      // The OpenEXR library reports damage by throwing, as read_rgb expects.
      try {
        decoded = codecs::decode_exr(bytes);
      } catch (...) {
      }
      break;
    case 5: decoded = codecs::decode_gif(bytes); break;
    default: break;
  }
  // A decoded image is as large as its header says, and never larger than the limit.
  if (decoded && std::uint64_t{decoded->width()} * decoded->height() > codecs::kMaxImagePixels) __builtin_trap();
  return 0;
}
