/*
 * Decodes the first frame of a GIF held in memory to RGB and writes an image of few colours as a
 * single-frame GIF, both through libgif. Decoding pulls bytes through a read callback, walks the
 * records up to the first image, then paints that frame's colour indexes over a canvas of the
 * logical screen's size. Both sizes are checked against the data before their buffers are
 * allocated. Writing builds the whole palette first and opens the file only once the colours are
 * known to fit.
 */
#include <gif_lib.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orvane_core/camera/codecs/codecs.hpp"

namespace orvane_core::camera::codecs {

namespace {

// The read cursor shared with libgif through UserData; position stays at or below the size of
// bytes.
struct MemoryInput {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};

// Hands libgif as many bytes as remain, up to n. A count below the request is how the end of the
// data shows; a negative request yields 0.
int read_func(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<MemoryInput*>(gif->UserData);
  const std::size_t left = in->bytes.size() - in->position;
  const std::size_t take = n < 0 ? 0 : (static_cast<std::size_t>(n) < left ? static_cast<std::size_t>(n) : left);
  std::memcpy(out, in->bytes.data() + in->position, take);
  in->position += take;
  return static_cast<int>(take);
}

// A loose ceiling for both the screen and the frame: at this rate 100 bytes can back at most
// 409,600 pixels.
constexpr std::uint64_t kGifPixelsPerByte = 4096;

// GifErrorString returns null for a code it does not know, and a std::string must not be built
// from null.
std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return text ? std::string(text) : std::string("the GIF data cannot be decoded");
}

// The first frame of a GIF: its descriptor, its colour indexes row by row, and the transparent index of
// the graphics control block before it.
struct FirstFrame {
  GifImageDesc desc{};
  std::vector<std::uint8_t> indexes;
  // The default is -1, which no colour index equals, so a frame without a transparent colour is
  // painted in full.
  int transparent = NO_TRANSPARENT_COLOR;
};

// Reads the records up to the first frame only (libgif's slurp would allocate every frame's declared
// raster first); the frame's size is checked against the data before its indexes are allocated.
std::expected<FirstFrame, CodecFailure> read_first_frame(GifFileType* gif, std::size_t data_bytes) {
  FirstFrame frame;
  GifRecordType type = UNDEFINED_RECORD_TYPE;
  do {
    if (DGifGetRecordType(gif, &type) != GIF_OK) return std::unexpected(CodecFailure{gif_error(gif->Error)});
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) != GIF_OK) return std::unexpected(CodecFailure{gif_error(gif->Error)});
      GraphicsControlBlock gcb{};
      // An extension block starts with its length byte and the data follows, hence block[0] and
      // block + 1. When several control blocks precede the image, the last one read decides.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
        frame.transparent = gcb.TransparentColor;
      // The remaining sub-blocks must be consumed, or the next record type would be read from the
      // middle of this extension. libgif sets block to null after the last.
      while (block)
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return std::unexpected(CodecFailure{gif_error(gif->Error)});
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) != GIF_OK) return std::unexpected(CodecFailure{gif_error(gif->Error)});
      // This copies the descriptor but not the colour map it points to, which libgif owns; the GIF
      // must stay open while the frame is used.
      frame.desc = gif->Image;
      const int w = frame.desc.Width, h = frame.desc.Height;
      if (w <= 0 || h <= 0) return std::unexpected(CodecFailure{"the GIF frame has no pixels"});
      // The frame is checked apart from the logical screen because its declared size can be
      // larger.
      if (auto fits = check_declared_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), data_bytes,
                                          kGifPixelsPerByte, "GIF");
          !fits)
        return std::unexpected(fits.error());
      auto indexes = allocate_samples(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 1);
      if (!indexes) return std::unexpected(indexes.error());
      frame.indexes = std::move(*indexes);
      // An interlaced frame sends its rows in four passes.
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      const int passes = frame.desc.Interlace ? 4 : 1;
      // Lines arrive in stream order and are stored at their final row. For an interlaced height
      // of 10 the passes fill rows 0, 8; then 4; then 2, 6; then 1, 3, 5, 7, 9, so every row is
      // filled once.
      for (int pass = 0; pass < passes; ++pass) {
        const int first = frame.desc.Interlace ? kStart[pass] : 0;
        const int step = frame.desc.Interlace ? kStep[pass] : 1;
        for (int y = first; y < h; y += step)
          if (DGifGetLine(gif, frame.indexes.data() + std::size_t(y) * std::size_t(w), w) != GIF_OK)
            return std::unexpected(CodecFailure{gif_error(gif->Error)});
      }
      // Later frames and the terminator are left unread.
      return frame;
    }
  } while (type != TERMINATE_RECORD_TYPE);
  return std::unexpected(CodecFailure{"the GIF file holds no image"});
}

}  // namespace

// The first frame painted over the logical screen, which starts in the background colour.
Decoded decode_gif(std::span<const std::uint8_t> bytes) {
  MemoryInput input{bytes, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&input, read_func, &error);
  if (!gif) return std::unexpected(CodecFailure{gif_error(error)});
  // Closes the GIF on every return below. It is declared after input, so the callback's data still
  // exists while the file is being closed.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{gif};
  if (gif->SWidth <= 0 || gif->SHeight <= 0) return std::unexpected(CodecFailure{"the GIF image has no pixels"});
  const auto w = static_cast<std::uint32_t>(gif->SWidth);
  const auto h = static_cast<std::uint32_t>(gif->SHeight);
  // The logical screen and then the frame, each before it is allocated; a 12-bit LZW code stands for
  // at most 4096 pixels.
  if (auto fits = check_declared_size(w, h, bytes.size(), kGifPixelsPerByte, "GIF"); !fits)
    return std::unexpected(fits.error());
  auto frame = read_first_frame(gif, bytes.size());
  if (!frame) return std::unexpected(frame.error());
  auto rgb = allocate_samples(w, h, 3);
  if (!rgb) return std::unexpected(rgb.error());
  const GifImageDesc& d = frame->desc;
  // A frame's own colour map takes precedence over the global one.
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (!map) return std::unexpected(CodecFailure{"the GIF image has no colour map"});
  // The background index refers to the global map even when the frame has its own. Without a
  // usable entry the canvas stays black, as its buffer starts zeroed.
  if (gif->SColorMap && gif->SBackGroundColor < gif->SColorMap->ColorCount) {
    const GifColorType bg = gif->SColorMap->Colors[gif->SBackGroundColor];
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
      (*rgb)[3 * i] = bg.Red;
      (*rgb)[3 * i + 1] = bg.Green;
      (*rgb)[3 * i + 2] = bg.Blue;
    }
  }
  // The frame may reach past the screen, so each pixel is clipped. On a screen 12 wide, a frame 10
  // wide at Left 5 keeps x = 0 to 6 and loses 7 to 9.
  for (int y = 0; y < d.Height; ++y) {
    const long sy = long{d.Top} + y;
    if (sy < 0 || sy >= long{h}) continue;
    for (int x = 0; x < d.Width; ++x) {
      const long sx = long{d.Left} + x;
      if (sx < 0 || sx >= long{w}) continue;
      const int index = frame->indexes[std::size_t(y) * std::size_t(d.Width) + std::size_t(x)];
      // A transparent pixel, or one whose index has no colour in the map, leaves the background
      // showing.
      if (index == frame->transparent || index >= map->ColorCount) continue;
      const GifColorType c = map->Colors[index];
      const std::size_t o = 3 * (std::size_t(sy) * w + std::size_t(sx));
      (*rgb)[o] = c.Red;
      (*rgb)[o + 1] = c.Green;
      (*rgb)[o + 2] = c.Blue;
    }
  }
  return ImageU8(w, h, 3, std::move(*rgb));
}

Written write_gif(const std::filesystem::path& path, const ImageU8& image) {
  const std::uint32_t c = image.channels();
  if (c != 1 && c != 3) return std::unexpected(std::string("GIF takes 1 or 3 channels"));
  const auto bytes = image.bytes();
  const std::size_t n = std::size_t{image.width()} * image.height();
  std::map<std::array<std::uint8_t, 3>, int> palette;
  std::vector<GifByteType> indices(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::array<std::uint8_t, 3> rgb =
        c == 1 ? std::array<std::uint8_t, 3>{bytes[i], bytes[i], bytes[i]}
               : std::array<std::uint8_t, 3>{bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]};
    // Indexes follow first appearance: the size is taken before insertion, so the first colour
    // gets 0, and a repeated colour keeps its index.
    auto [it, added] = palette.try_emplace(rgb, static_cast<int>(palette.size()));
    // Checked before the index is narrowed to a byte, where 256 would become 0, and before the
    // file is opened, so this refusal leaves an existing file untouched.
    if (palette.size() > 256) return std::unexpected(std::string("more than 256 colours"));
    indices[i] = static_cast<GifByteType>(it->second);
  }
  // A GIF colour table holds a power of two entries, at least 2; 5 colours need 8, and the 3 spare
  // ones stay black.
  int size = 2;
  while (size < static_cast<int>(palette.size())) size *= 2;
  std::vector<GifColorType> colours(static_cast<std::size_t>(size), GifColorType{0, 0, 0});
  // The map iterates in colour order, so each colour is placed by its stored index.
  for (const auto& [rgb, index] : palette) colours[static_cast<std::size_t>(index)] = {rgb[0], rgb[1], rgb[2]};
  int error = 0;
  // The false argument lets an existing file be overwritten.
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  if (!gif) return std::unexpected(gif_error(error));
  ColorMapObject* map = GifMakeMapObject(size, colours.data());
  const int w = static_cast<int>(image.width());
  const int h = static_cast<int>(image.height());
  // The palette goes in as the global map and the frame gets none of its own. The chain stops at
  // the first failure, which also skips the rows below.
  bool ok = map && EGifPutScreenDesc(gif, w, h, 8, 0, map) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_OK;
  for (int y = 0; ok && y < h; ++y) ok = EGifPutLine(gif, indices.data() + std::size_t(y) * w, w) == GIF_OK;
  // The error code is saved now because closing frees gif.
  const int code = gif->Error;
  // libgif keeps its own copy of the palette, so this one is freed here whether or not writing
  // succeeded.
  GifFreeMapObject(map);
  // Closing also runs after a failed write, to release the file; the earlier write error is then
  // the one reported.
  const bool closed = EGifCloseFile(gif, &error) == GIF_OK;
  if (!ok) return std::unexpected(gif_error(code));
  if (!closed) return std::unexpected(gif_error(error));
  return {};
}

}  // namespace orvane_core::camera::codecs
