/*
 * Exercises 8-bit images, their halving and pyramids, a float gradient buffer's resize and the
 * decoding of image files into RGB. Decoding tests mostly write a file into a temporary directory,
 * read it back through ImageU8::read_rgb and compare the result with the source pixels, with a
 * separate libpng decode or with an expected error kind. Inputs come from a seeded generator, so
 * failures repeat. Photographs are optional: where one is not found, a test falls back on
 * generated pixels, passes over that name or, when it has nothing else to check, is skipped.
 */
#include "orvane_core/camera/image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstring>
#include <fstream>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/camera/image_test_support.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::image {
namespace {

using orvane_archive_io::testing::TempDir;
namespace codecs = camera::codecs;

// The same size and seed give the same bytes on every run, so a test can compare against a pattern
// without storing it.
ImageU8 pattern(std::uint32_t w, std::uint32_t h, std::uint32_t c, unsigned seed = 7) {
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * c);
  unsigned state = seed;
  for (auto& b : bytes) {
    // Unsigned arithmetic wraps modulo 2^32, which this linear congruential step relies on. The
    // byte is taken from bits 16 to 23 because the lowest bits of such a generator repeat after
    // very short periods.
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 16);
  }
  return ImageU8(w, h, c, std::move(bytes));
}

// The reference: libpng's simplified reader into the file's own channel layout, then our RGB rule
// (grey replicated, alpha dropped).
std::vector<std::uint8_t> independent_png_rgb(const std::filesystem::path& path, std::uint32_t* w, std::uint32_t* h) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // These are EXPECT checks because gtest's ASSERT macros return without a value and so cannot be
  // used in a function that returns a vector.
  EXPECT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  const bool grey = !(image.format & PNG_FORMAT_FLAG_COLOR);
  const bool alpha = image.format & PNG_FORMAT_FLAG_ALPHA;
  // Rebuilding the format from just the colour and alpha flags also clears any linear 16-bit or
  // colour-map flag, so libpng delivers plain 8-bit samples. It must come before the channel count
  // and buffer size below, which are both computed from it.
  image.format = (grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB) | (alpha ? PNG_FORMAT_FLAG_ALPHA : 0);
  const std::size_t c = PNG_IMAGE_PIXEL_CHANNELS(image.format);
  std::vector<std::uint8_t> raw(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, raw.data(), 0, nullptr));
  *w = image.width;
  *h = image.height;
  std::vector<std::uint8_t> rgb;
  // Grey pixels repeat sample 0 three times. With alpha, c is 2 or 4, so the stride i * c steps
  // over the alpha sample that k never reaches.
  for (std::size_t i = 0; i < std::size_t{*w} * *h; ++i)
    for (std::size_t k = 0; k < 3; ++k) rgb.push_back(raw[i * c + (grey ? 0 : k)]);
  return rgb;
}

TEST(ImageU8, DownsampleRoundsHalfUpAndIgnoresOddEdges) {
  struct Case {
    std::vector<std::uint8_t> block;
    std::uint8_t mean;
  };
  // Each mean is (sum + 2) / 4 in integers: 0+0+0+2 gives 4/4 = 1, a lone 1 gives 3/4 = 0, and
  // 1+2+3+4 gives 12/4 = 3. Four 255s sum to 1020, which would wrap in an 8-bit accumulator.
  for (const Case& c : {Case{{0, 0, 0, 2}, 1}, Case{{0, 0, 1, 0}, 0}, Case{{255, 255, 255, 255}, 255},
                        Case{{1, 2, 3, 4}, 3}}) {
    // The 2×2 block is laid out row-major: A B / C D.
    const ImageU8 img(2, 2, 1, c.block);
    const ImageU8 half = img.downsample_2x();
    ASSERT_EQ(half.width(), 1u);
    EXPECT_EQ(half.bytes()[0], c.mean);
  }
  // 5×3 → 2×1: the fifth column and the third row never contribute.
  std::vector<std::uint8_t> bytes(15 * 2, 200);
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 2; ++y)
      for (int k = 0; k < 2; ++k) bytes[(y * 5 + x) * 2 + k] = static_cast<std::uint8_t>(10 * x + k);
  const ImageU8 half = ImageU8(5, 3, 2, bytes).downsample_2x();
  EXPECT_EQ(half.width(), 2u);
  EXPECT_EQ(half.height(), 1u);
  // Columns 0 and 1 average 0 and 10 to 5, columns 2 and 3 average 20 and 30 to 25; the second
  // channel is one higher throughout, which shows that channels are not mixed.
  EXPECT_THAT(half.bytes(), ::testing::ElementsAre(5, 6, 25, 26));
  // Halving a side of 1 gives 0, so 1×7 becomes 0×3: no bytes remain, yet the other side still
  // reports its halved length.
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{1u, 7u}, std::pair{7u, 1u}}) {
    const ImageU8 tiny = ImageU8(w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 9)).downsample_2x();
    EXPECT_TRUE(tiny.bytes().empty());
    EXPECT_EQ(tiny.width(), w / 2);
    EXPECT_EQ(tiny.height(), h / 2);
  }
}

TEST(ImageU8, LengthMismatchIsAContractBreakWithTheMessage) {
  EXPECT_NO_THROW(ImageU8(2, 2, 3, std::vector<std::uint8_t>(12)));
  try {
    ImageU8(2, 2, 3, std::vector<std::uint8_t>(11));
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "ImageU8::new: data length 11 does not match 2x2x3 = 12");
  }
  // A zero side makes the required length 0, so empty data satisfies the contract.
  EXPECT_NO_THROW(ImageU8(0, 5, 3, {}));
}

TEST(ImageU8Pyramid, LevelSizesAndCounts) {
  const ImageU8Pyramid p = ImageU8Pyramid::from_image(ImageU8(4000, 3000, 1, std::vector<std::uint8_t>(12000000, 3)), 12);
  // Sides halve with the remainder dropped, as in 375 to 187 to 93. The list ends at 1×1, since
  // another halving would leave an empty level.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
      {4000, 3000}, {2000, 1500}, {1000, 750}, {500, 375}, {250, 187}, {125, 93},
      {62, 46},     {31, 23},     {15, 11},    {7, 5},     {3, 2},     {1, 1}};
  ASSERT_EQ(p.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(p[i].width(), sizes[i].first);
    EXPECT_EQ(p[i].height(), sizes[i].second);
    EXPECT_EQ(p[i].bytes()[0], 3);
  }
  // The requested count is an upper limit: 640×1 stops at one level because its height would
  // become 0. Even an empty image yields its own level 0, while a request for zero levels is a
  // contract violation.
  EXPECT_EQ(ImageU8Pyramid::from_image(ImageU8(640, 1, 1, std::vector<std::uint8_t>(640)), 5).size(), 1u);
  EXPECT_EQ(ImageU8Pyramid::from_image(ImageU8(1, 1, 3, std::vector<std::uint8_t>(3)), 9).size(), 1u);
  EXPECT_EQ(ImageU8Pyramid::from_image(ImageU8(), 4).size(), 1u);
  EXPECT_EQ(ImageU8Pyramid::from_image(ImageU8(8, 8, 1, std::vector<std::uint8_t>(64)), 2).size(), 2u);
  EXPECT_THROW(ImageU8Pyramid::from_image(ImageU8(), 0), orvane::ContractViolation);

  const ImageU8 original = pattern(9, 6, 3);
  const ImageU8Pyramid built = ImageU8Pyramid::build(original, 3);
  EXPECT_EQ(built[0], original);
  EXPECT_EQ(built[1], original.downsample_2x());
  // The sum covers 9×6, 4×3 and 2×1 pixels of three channels: 162 + 36 + 6 = 204 bytes.
  EXPECT_EQ(built.byte_count(), 9u * 6 * 3 + 4u * 3 * 3 + 2u * 1 * 3);

  struct Full {
    std::uint32_t w, h;
    std::size_t levels;
  };
  // The count follows the shorter side and does not go below 2 here: 768 reaches 1 after nine
  // halvings, giving 10 levels. For 1×1 this is 2, although from_image above builds a single level
  // for that size.
  for (const Full& f : {Full{1, 1, 2}, Full{2, 2, 2}, Full{3, 3, 2}, Full{4, 4, 3}, Full{1024, 768, 10},
                        Full{4000, 3000, 12}, Full{0, 500, 2}, Full{0, 0, 2}})
    EXPECT_EQ(ImageU8Pyramid::full_levels(f.w, f.h), f.levels) << f.w << "x" << f.h;
}

TEST(ImageF32WithGrad, ResizeZeroesAndReshapes) {
  ImageF32WithGrad g;
  g.resize(0, 0, 3);
  EXPECT_TRUE(g.values.empty() && g.grad_x.empty() && g.grad_y.empty());
  g.resize(4, 4, 2);
  // Dirty the buffers before growing from 32 to 64 floats: a bare vector resize would keep the old
  // 5s and 6s in the first half.
  g.values.assign(32, 5.0f);
  g.grad_x.assign(32, 6.0f);
  g.resize(8, 8, 1);
  for (const auto* b : {&g.values, &g.grad_x, &g.grad_y}) EXPECT_EQ(*b, std::vector<float>(64, 0.0f));
  EXPECT_EQ(g.width, 8u);
  EXPECT_EQ(g.channels, 1u);
}

TEST(ReadRgb, OpencvPhotographsDecodeAtTheirSizes) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
  };
  int found = 0;
  for (const Case& c : {Case{"leuvenA.jpg", 751, 563}, Case{"graf1.png", 800, 640}, Case{"box.png", 324, 223},
                        Case{"chessboard.png", 3595, 3723}, Case{"left01.jpg", 640, 480}}) {
    const auto path = testing::photograph(c.name);
    if (path.empty()) continue;
    ++found;
    const auto img = ImageU8::read_rgb(path);
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(img->channels(), 3u);
    EXPECT_EQ(img->byte_count(), std::uint64_t{img->width()} * img->height() * 3);
    if (c.w != 0) {
      EXPECT_EQ(img->width(), c.w) << c.name;
      EXPECT_EQ(img->height(), c.h) << c.name;
    }
  }
  // Skipping only when nothing was found lets a partial set of photographs still count as a run.
  if (found == 0) GTEST_SKIP() << "no photographs in " << testing::photographs_dir();
}

TEST(ReadRgb, PngChannelLayoutsMatchAnIndependentDecode) {
  TempDir dir;
  // One to four channels stand for grey, grey with alpha, RGB and RGBA; the channel count doubles
  // as the seed, so the files differ in content too.
  for (std::uint32_t c : {1u, 2u, 3u, 4u}) {
    const ImageU8 img = pattern(37, 21, c, c);
    const auto path = dir / ("layout" + std::to_string(c) + ".png");
    ASSERT_TRUE(codecs::write_png(path, img));
    const auto ours = ImageU8::read_rgb(path);
    ASSERT_TRUE(ours) << ours.error().message();
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(std::vector<std::uint8_t>(ours->bytes().begin(), ours->bytes().end()), independent_png_rgb(path, &w, &h));
    EXPECT_EQ(ours->width(), w);
    EXPECT_EQ(ours->height(), h);
  }
  for (const char* name : {"graf1.png", "box.png", "chessboard.png"}) {
    const auto path = testing::photograph(name);
    if (path.empty()) continue;
    const auto ours = ImageU8::read_rgb(path);
    ASSERT_TRUE(ours);
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(std::vector<std::uint8_t>(ours->bytes().begin(), ours->bytes().end()), independent_png_rgb(path, &w, &h))
        << name;
  }
}

TEST(ReadRgb, SixteenBitSamplesAreRoundedToEightBits) {
  TempDir dir;
  // Eight bits are the sample divided by 257, rounded: 128/257 is just under a half and gives 0,
  // 129/257 is just over and gives 1. Keeping just the high byte would turn 129 into 0.
  const std::vector<std::uint16_t> samples = {0, 257, 65535, 128, 129, 32896};
  ASSERT_TRUE(codecs::write_png16(dir / "deep.png", 2, 1, 3, samples));
  const auto img = ImageU8::read_rgb(dir / "deep.png");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_THAT(img->bytes(), ::testing::ElementsAre(0, 1, 255, 0, 1, 128));
}

TEST(ReadRgb, LosslessCopiesDecodeExactly) {
  TempDir dir;
  ImageU8 source = pattern(61, 43, 3);
  if (const auto graf = testing::photograph("graf1.png"); !graf.empty()) source = *ImageU8::read_rgb(graf);
  using Writer = codecs::Written (*)(const std::filesystem::path&, const ImageU8&);
  // The upper-case TIF checks that the extension is matched without regard to case.
  const std::pair<const char*, Writer> writers[] = {{"copy.png", codecs::write_png},
                                                    {"copy.TIF", codecs::write_tiff},
                                                    {"copy.tiff", codecs::write_tiff},
                                                    {"copy.webp", codecs::write_webp_lossless},
                                                    {"copy.exr", codecs::write_exr}};
  for (const auto& [name, write] : writers) {
    ASSERT_TRUE(write(dir / name, source)) << name;
    const auto back = ImageU8::read_rgb(dir / name);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, source) << name;
  }
  // A GIF keeps at most 256 colours: a grey photograph survives whole.
  ImageU8 grey = pattern(40, 30, 1);
  if (const auto box = testing::photograph("box.png"); !box.empty()) {
    const auto rgb = *ImageU8::read_rgb(box);
    std::vector<std::uint8_t> g;
    for (std::size_t i = 0; i < rgb.byte_count(); i += 3) g.push_back(rgb.bytes()[i]);
    grey = ImageU8(rgb.width(), rgb.height(), 1, g);
  }
  ASSERT_TRUE(codecs::write_gif(dir / "copy.gif", grey));
  const auto gif = ImageU8::read_rgb(dir / "copy.gif");
  ASSERT_TRUE(gif) << gif.error().message();
  ASSERT_EQ(gif->width(), grey.width());
  // Grey comes back replicated into RGB, so pixel i is compared at byte 3 * i.
  for (std::size_t i = 0; i < grey.byte_count(); ++i)
    ASSERT_EQ(gif->bytes()[3 * i], grey.bytes()[i]) << i;
  // A JPEG copy is lossy but close.
  ASSERT_TRUE(codecs::write_jpeg(dir / "copy.jpeg", source, 95));
  const auto jpeg = ImageU8::read_rgb(dir / "copy.jpeg");
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->width(), source.width());
}

TEST(ReadRgb, CmykJpegBecomesRgb) {
  // TurboJPEG writes CMYK pixels as an Adobe (inverted-ink) JPEG; full K leaves R, G, B = C, M, Y.
  TempDir dir;
  const int w = 16, h = 16;
  std::vector<unsigned char> cmyk;
  for (int i = 0; i < w * h; ++i) cmyk.insert(cmyk.end(), {200, 100, 50, 255});
  tjhandle tj = tjInitCompress();
  // With a null buffer and size 0, tjCompress2 allocates the output itself, which is why it is
  // released with tjFree, and only after the file has been written from it.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Quality 100 without chroma subsampling keeps the loss small enough for the tolerance of 2
  // below.
  ASSERT_EQ(tjCompress2(tj, cmyk.data(), w, 0, h, TJPF_CMYK, &out, &size, TJSAMP_444, 100, 0), 0);
  ASSERT_TRUE(codecs::write_file(dir / "cmyk.jpg", std::span<const std::uint8_t>(out, size)));
  tjFree(out);
  tjDestroy(tj);
  const auto img = ImageU8::read_rgb(dir / "cmyk.jpg");
  ASSERT_TRUE(img) << img.error().message();
  ASSERT_EQ(img->width(), 16u);
  for (std::size_t i = 0; i < img->byte_count(); i += 3) {
    EXPECT_NEAR(img->bytes()[i], 200, 2);
    EXPECT_NEAR(img->bytes()[i + 1], 100, 2);
    EXPECT_NEAR(img->bytes()[i + 2], 50, 2);
  }
}

TEST(ReadRgb, FailuresAreValues) {
  TempDir dir;
  using Kind = ImageDecodeError::Kind;
  const ImageU8 img = pattern(8, 8, 3);
  ASSERT_TRUE(codecs::write_jpeg(dir / "real.jpg", img, 90));
  // The same valid JPEG bytes under other names show that the extension, not the content, selects
  // the decoder.
  std::filesystem::copy_file(dir / "real.jpg", dir / "named.png");
  std::filesystem::copy_file(dir / "real.jpg", dir / "named.bmp");
  std::filesystem::copy_file(dir / "real.jpg", dir / "noext");
  {
    std::ofstream(dir / "empty.jpg");
    std::ofstream(dir / "garbage.tif") << "not a tiff at all";
    // This and the next file begin with their format's genuine signature, so a check of the
    // leading bytes alone would not reject them.
    std::ofstream(dir / "garbage.webp") << "RIFF....WEBPnope";
    std::ofstream(dir / "garbage.exr") << "v/1\x01 nothing";
    std::ofstream(dir / "garbage.gif") << "GIF89a";
  }
  // A truncated PNG of a real image.
  ASSERT_TRUE(codecs::write_png(dir / "whole.png", pattern(64, 64, 3)));
  {
    std::ifstream in(dir / "whole.png", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(dir / "cut.png", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  // A PNG header claiming 1000000 × 1000000 pixels.
  {
    std::ifstream in(dir / "whole.png", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Width and height are big-endian at offsets 16 and 20, after the 8-byte signature and the
    // chunk's length and type. The explicit length 8 is needed because the literal starts with a
    // zero byte.
    bytes.replace(16, 8, std::string("\x00\x0f\x42\x40\x00\x0f\x42\x40", 8));
    // The checksum covers the 4-byte type and 13 data bytes from offset 12, and is stored at 12 +
    // 17 = 29, high byte first. Left stale, it would make the header fail as corrupt before its
    // size mattered.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17);
    for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);
    std::ofstream(dir / "huge.png", std::ios::binary) << bytes;
  }
  struct Case {
    const char* name;
    Kind kind;
  };
  // A file that is absent is an Io error, while one that exists but is empty is a Decode error.
  for (const Case& c : {Case{"named.png", Kind::Decode}, Case{"named.bmp", Kind::UnsupportedExtension},
                        Case{"noext", Kind::UnsupportedExtension}, Case{"missing.jpg", Kind::Io},
                        Case{"empty.jpg", Kind::Decode}, Case{"garbage.tif", Kind::Decode},
                        Case{"garbage.webp", Kind::Decode}, Case{"garbage.exr", Kind::Decode},
                        Case{"garbage.gif", Kind::Decode}, Case{"cut.png", Kind::Decode}}) {
    const auto r = ImageU8::read_rgb(dir / c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().path, (dir / c.name).string());
  }
  const auto huge = ImageU8::read_rgb(dir / "huge.png");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, Kind::TooLarge) << huge.error().message();
  EXPECT_NE(huge.error().message().find(dir.path().string()), std::string::npos);
  EXPECT_EQ(ImageU8::read_rgb(dir / "named.bmp").error().message(),
            "cannot read " + (dir / "named.bmp").string() + ": the extension names no supported image format");
  // The control: the bytes that failed under the other names decode under their own.
  EXPECT_TRUE(ImageU8::read_rgb(dir / "real.jpg"));
}

}  // namespace
}  // namespace orvane_core::camera::image
