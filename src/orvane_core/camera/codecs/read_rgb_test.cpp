#include <gif_lib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/camera/image.hpp"

namespace orvane_core::camera::codecs {
namespace {

using orvane_archive_io::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(Bytes& out, const char* kind, const Bytes& body) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  Bytes typed(kind, kind + 4);
  typed.insert(typed.end(), body.begin(), body.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put32(out, static_cast<std::uint32_t>(::crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// A PNG whose header declares width × height 8-bit RGB, with one tiny IDAT: 74 bytes in all.
Bytes hostile_png(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  Bytes raw(16, 0);
  Bytes idat(64);
  uLongf n = idat.size();
  EXPECT_EQ(::compress(idat.data(), &n, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
  idat.resize(n);
  idat.resize(17, 0);  // padded so that the file is 74 bytes
  chunk(out, "IDAT", idat);
  chunk(out, "IEND", {});
  return out;
}

Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DeclaredSize, HostileHeadersAreRefusedBeforeTheirPixelsAreAllocated) {
  struct Case {
    std::uint32_t width, height;
    std::string detail;
  };
  const Case cases[] = {
      {65535, 65535, "a 65535x65535 image has more than the 268435456 pixels a photograph may have"},
      {30000, 30000, "a 30000x30000 image has more than the 268435456 pixels a photograph may have"},
      {16000, 16000, "a 16000x16000 image cannot come from 74 bytes of PNG data"},
      {200, 200, "a 200x200 image cannot come from 74 bytes of PNG data"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const Bytes png = hostile_png(c.width, c.height);
    ASSERT_EQ(png.size(), 74u);
    const auto decoded = decode_png(png);
    ASSERT_FALSE(decoded.has_value()) << c.width;
    EXPECT_TRUE(decoded.error().too_large);
    EXPECT_EQ(decoded.error().detail, c.detail);
    // Through the file reader the sentence names the file.
    const auto path = dir.path() / "hostile.png";
    ASSERT_TRUE(write_file(path, png));
    const auto read = image::ImageU8::read_rgb(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, image::ImageDecodeError::Kind::TooLarge);
    EXPECT_EQ(read.error().message(), "cannot decode " + path.string() + ": " + c.detail);
  }
  // A small declared size with too little data is an ordinary decode failure, not a size refusal.
  const auto small = decode_png(hostile_png(8, 8));
  ASSERT_FALSE(small.has_value());
  EXPECT_FALSE(small.error().too_large);
}

TEST(DeclaredSize, TheBoundsAreStated) {
  EXPECT_TRUE(check_declared_size(16384, 16384, 1u << 20, kLooseDataPixelsPerByte, "X").has_value());
  EXPECT_EQ(check_declared_size(16384, 16385, 1u << 30, kLooseDataPixelsPerByte, "X").error().detail,
            "a 16384x16385 image has more than the 268435456 pixels a photograph may have");
  // Products past 64 bits are compared exactly.
  EXPECT_FALSE(check_declared_size(UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, "X").has_value());
  // Up to 4096 pixels nothing is asked of the data; beyond, the data must hold them.
  EXPECT_TRUE(check_declared_size(64, 64, 0, 1, "X").has_value());
  EXPECT_EQ(check_declared_size(65, 64, 10, 415, "X").error().detail, "a 65x64 image cannot come from 10 bytes of X data");
  EXPECT_TRUE(check_declared_size(65, 64, 10, 415, "X").error().too_large);
  EXPECT_TRUE(check_declared_size(65, 64, 10, 416, "X").has_value());
}

TEST(DeclaredSize, FlatImagesAtTheCodecsBestCompressionStillDecode) {
  TempDir dir;
  const std::uint32_t w = 2000, h = 2000;
  image::ImageU8 flat(w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 90));
  ASSERT_TRUE(write_png(dir.path() / "flat.png", flat));
  ASSERT_TRUE(write_gif(dir.path() / "flat.gif", flat));
  ASSERT_TRUE(write_jpeg(dir.path() / "flat.jpg", flat, 50));
  ASSERT_TRUE(write_tiff(dir.path() / "flat.tif", flat));
  ASSERT_TRUE(write_webp_lossless(dir.path() / "flat.webp", flat));
  for (const char* name : {"flat.png", "flat.gif", "flat.jpg", "flat.tif"}) {
    const auto read = image::ImageU8::read_rgb(dir.path() / name);
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error().message();
    EXPECT_EQ(read->width(), w);
    EXPECT_EQ(read->height(), h);
  }
  // A lossless WebP of one colour packs far more pixels a byte than any photograph: refused as such.
  const auto webp = image::ImageU8::read_rgb(dir.path() / "flat.webp");
  if (!webp) {
    EXPECT_EQ(webp.error().kind, image::ImageDecodeError::Kind::TooLarge);
  }
}

TEST(DeclaredSize, JpegAndGifHeadersAreCheckedAgainstTheirData) {
  TempDir dir;
  image::ImageU8 small(16, 16, 3, std::vector<std::uint8_t>(16 * 16 * 3, 40));
  ASSERT_TRUE(write_jpeg(dir.path() / "a.jpg", small, 90));
  ASSERT_TRUE(write_gif(dir.path() / "a.gif", small));
  // The JPEG's frame header (SOF0) and the GIF's logical screen rewritten to 16000 × 16000.
  Bytes jpeg = read_bytes(dir.path() / "a.jpg");
  bool patched = false;
  for (std::size_t i = 0; i + 9 < jpeg.size() && !patched; ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 16000 >> 8, jpeg[i + 6] = 16000 & 0xFF, jpeg[i + 7] = 16000 >> 8, jpeg[i + 8] = 16000 & 0xFF;
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  const auto j = decode_jpeg(jpeg);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().detail, "a 16000x16000 image cannot come from " + std::to_string(jpeg.size()) + " bytes of JPEG data");
  Bytes gif = read_bytes(dir.path() / "a.gif");
  gif[6] = 16000 & 0xFF, gif[7] = 16000 >> 8, gif[8] = 16000 & 0xFF, gif[9] = 16000 >> 8;
  const auto g = decode_gif(gif);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().detail, "a 16000x16000 image cannot come from " + std::to_string(gif.size()) + " bytes of GIF data");
  // A frame larger than its small screen is checked before its indexes are allocated.
  Bytes frame = read_bytes(dir.path() / "a.gif");
  const std::size_t table = (frame[10] & 0x80) ? 3u << ((frame[10] & 7) + 1) : 0;
  const std::size_t at = 13 + table;
  ASSERT_EQ(frame[at], 0x2C);
  frame[at + 5] = 16000 & 0xFF, frame[at + 6] = 16000 >> 8, frame[at + 7] = 16000 & 0xFF, frame[at + 8] = 16000 >> 8;
  const auto f = decode_gif(frame);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().detail, "a 16000x16000 image cannot come from " + std::to_string(frame.size()) + " bytes of GIF data");
  // The file as written still decodes, its colours intact.
  const auto back = decode_gif(read_bytes(dir.path() / "a.gif"));
  ASSERT_TRUE(back.has_value()) << back.error().detail;
  EXPECT_TRUE(std::ranges::equal(back->bytes(), small.bytes()));
}

// A little-endian TIFF with one strip of `strip_bytes` after the header and the given tags (all SHORT
// but the LONG strip offset and count).
Bytes tiff(std::uint32_t width, std::uint32_t height, std::uint16_t samples, std::uint16_t compression,
           std::uint32_t strip_bytes) {
  Bytes out = {'I', 'I', 42, 0};
  auto le16 = [&](std::uint32_t v) { out.push_back(v & 0xFF), out.push_back(v >> 8 & 0xFF); };
  auto le32 = [&](std::uint32_t v) { le16(v & 0xFFFF), le16(v >> 16); };
  le32(8 + strip_bytes);
  out.resize(8 + strip_bytes, 0x55);
  const std::uint32_t entries[][3] = {{256, 3, width}, {257, 3, height},  {258, 3, 8},           {259, 3, compression},
                                      {262, 3, 2},     {273, 4, 8},       {277, 3, samples},     {278, 3, height},
                                      {279, 4, strip_bytes}};
  le16(9);
  for (const auto& e : entries) {
    le16(e[0]), le16(e[1]), le32(1);
    if (e[1] == 3) le16(e[2]), le16(0);
    else le32(e[2]);
  }
  le32(0);
  return out;
}

TEST(DeclaredSize, TiffSamplesAreCheckedAgainstTheirData) {
  // Few pixels of very many samples: the strip libtiff would allocate is what is bounded.
  const Bytes wide = tiff(237, 254, 30044, 1, 18);
  const auto refused = decode_tiff(wide);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().too_large);
  EXPECT_EQ(refused.error().detail, "a 237x254 image of 30044 samples of 8 bits cannot come from " +
                                        std::to_string(wide.size()) + " bytes of TIFF data");
  // A codec libtiff does not have is refused before anything is read.
  const auto unknown = decode_tiff(tiff(4, 4, 3, 0xFFFF, 48));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().detail, "the TIFF compression 65535 is not supported");
  // The same layout with its samples present decodes.
  const auto fine = decode_tiff(tiff(4, 4, 3, 1, 48));
  ASSERT_TRUE(fine.has_value()) << fine.error().detail;
  EXPECT_EQ(fine->width(), 4u);
  EXPECT_EQ(fine->bytes()[0], 0x55);
}

TEST(GifFrames, AnInterlacedFrameWithATransparentIndexLandsOnItsScreen) {
  TempDir dir;
  const auto path = dir.path() / "interlaced.gif";
  // Screen 6 × 11 in the background colour 0 (red); a 4 × 9 frame at (1, 1) whose row y holds index
  // 1 + y % 3, with index 3 transparent.
  GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  ASSERT_NE(gif, nullptr);
  ColorMapObject* map = GifMakeMapObject(4, colours);
  ASSERT_EQ(EGifPutScreenDesc(gif, 6, 11, 8, 0, map), GIF_OK);
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = 3;
  GifByteType ext[4];
  const std::size_t n = EGifGCBToExtension(&gcb, ext);
  ASSERT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext), GIF_OK);
  ASSERT_EQ(EGifPutImageDesc(gif, 1, 1, 4, 9, true, nullptr), GIF_OK);
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = kStart[pass]; y < 9; y += kStep[pass]) {
      GifPixelType row[4];
      for (auto& v : row) v = static_cast<GifPixelType>(1 + y % 3);
      ASSERT_EQ(EGifPutLine(gif, row, 4), GIF_OK);
    }
  GifFreeMapObject(map);
  ASSERT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  const auto decoded = decode_gif(read_bytes(path));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().detail;
  ASSERT_EQ(decoded->width(), 6u);
  ASSERT_EQ(decoded->height(), 11u);
  const auto px = [&](std::size_t x, std::size_t y) {
    const std::uint8_t* p = decoded->bytes().data() + 3 * (y * 6 + x);
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  for (std::size_t y = 0; y < 11; ++y)
    for (std::size_t x = 0; x < 6; ++x) {
      const bool inside = x >= 1 && x <= 4 && y >= 1 && y <= 9;
      const int index = inside ? 1 + static_cast<int>(y - 1) % 3 : 0;
      const GifColorType c = colours[index == 3 ? 0 : index];  // transparent shows the background
      EXPECT_EQ(px(x, y), (std::array<int, 3>{c.Red, c.Green, c.Blue})) << x << "," << y;
    }
}

TEST(ImageDimensions, BytesAndFilesGiveTheSameAnswer) {
  TempDir dir;
  const Bytes png = hostile_png(65535, 65535);
  ASSERT_TRUE(write_file(dir.path() / "h.PNG", png));
  // The header reader reports what is stored; refusing it is the decoders' business.
  EXPECT_EQ(image_dimensions(dir.path() / "h.PNG"), (Dimensions{65535, 65535}));
  EXPECT_EQ(image_dimensions_of(png, ".PNG"), (Dimensions{65535, 65535}));
  EXPECT_EQ(image_dimensions_of(png, "png"), (Dimensions{65535, 65535}));
  EXPECT_EQ(image_dimensions_of(png, "txt").error(), "the image format could not be determined from the extension \"txt\"");
}

}  // namespace
}  // namespace orvane_core::camera::codecs
