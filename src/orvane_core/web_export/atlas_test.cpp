/*
 * Checks the atlas from grid arithmetic through packed texels to encoded files. Synthetic pictures
 * with known values go through make and pack, and the results are compared texel by texel or
 * decoded again with TurboJPEG. The last test passes packed pages to encode_atlas and compares
 * file names, byte totals and the JSON description.
 */
#include "orvane_core/web_export/atlas.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>

#include "orvane_archive_io/json_writer.hpp"
#include "orvane_core/web_export/encode_atlas.hpp"

namespace orvane_core::web_export {
namespace atlas_test {

TEST(AtlasLayout, GridFromCountSizeAndPage) {
  struct Case {
    std::size_t count, size, page;
    std::size_t cols, rows, pages;
  };
  // The rows cover both branches of make. 961 fills one 31 × 31 page exactly and 962 starts a
  // second. For 100000 pictures the pitch is 10, the root rounds up to 317, and 316 rows suffice.
  // In the last row the pitch equals the page edge, so each picture gets its own page.
  for (const Case& c : std::vector<Case>{{1, 128, 4096, 1, 1, 1},
                                         {9, 128, 4096, 3, 3, 1},
                                         {10, 128, 4096, 4, 3, 1},
                                         {961, 128, 4096, 31, 31, 1},
                                         {962, 128, 4096, 31, 31, 2},
                                         {2000, 128, 4096, 31, 31, 3},
                                         {100000, 8, 4096, 317, 316, 1},
                                         {5, 1, 3, 1, 1, 5}}) {
    const auto l = AtlasLayout::make(c.count, c.size, c.page);
    ASSERT_TRUE(l.has_value()) << c.count;
    EXPECT_EQ(l->tile, c.size + 2);
    EXPECT_EQ(l->cols, c.cols) << c.count;
    EXPECT_EQ(l->rows, c.rows) << c.count;
    EXPECT_EQ(l->page_count(), c.pages) << c.count;
  }
  EXPECT_FALSE(AtlasLayout::make(0, 128, 4096));
  EXPECT_FALSE(AtlasLayout::make(3, 0, 4096));
  // The border counts towards the limit: 4095 + 2 is one texel too wide, while 4094 + 2 fits
  // exactly.
  EXPECT_FALSE(AtlasLayout::make(3, 4095, 4096));
  EXPECT_TRUE(AtlasLayout::make(3, 4094, 4096));
}

TEST(AtlasLayout, PackFramesEachPictureWithItsEdgeTexels) {
  // 10 pictures of 4 texels: a 4 × 3 grid, the last two cells black. Picture i has value i + 1 except
  // its left column, red, with a blue top-left texel.
  const auto l = *AtlasLayout::make(10, 4, 100);
  // Records the index of each call, so that a skipped, repeated or reordered request shows up.
  std::vector<std::size_t> asked;
  const auto pages = l.pack([&](std::size_t i) {
    asked.push_back(i);
    std::vector<std::uint8_t> px(4 * 4 * 3, static_cast<std::uint8_t>(i + 1));
    for (std::size_t y = 0; y < 4; ++y) {
      // One picture row is 4 texels of 3 bytes, hence the stride of 12.
      std::uint8_t* t = px.data() + y * 12;
      t[0] = 255, t[1] = 0, t[2] = 0;
    }
    px[0] = 0, px[1] = 0, px[2] = 255;
    return px;
  });
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_EQ(pages.size(), 1u);
  // 4 columns and 3 rows at pitch 6 give 24 × 18.
  EXPECT_EQ(pages[0].width, 24u);
  EXPECT_EQ(pages[0].height, 18u);
  const auto at = [&](std::size_t x, std::size_t y) {
    const std::uint8_t* p = pages[0].rgb.data() + (y * 24 + x) * 3;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  const std::array<int, 3> blue{0, 0, 255}, red{255, 0, 0}, black{0, 0, 0};
  // Picture 5 sits in cell (1, 1).
  const std::size_t x0 = 6, y0 = 6;
  // The blue texel fills a 2 × 2 block: its own place at (1, 1), plus the left border, the top
  // border and the corner between them.
  for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) EXPECT_EQ(at(x0 + x, y0 + y), blue);
  // Cell rows 2 to 5 read picture rows 1, 2, 3 and 3, all red at the left edge; the last is the
  // bottom border.
  for (std::size_t y = 2; y < 6; ++y) EXPECT_EQ(at(x0, y0 + y), red) << y;
  EXPECT_EQ(at(x0 + 5, y0 + 5), (std::array<int, 3>{6, 6, 6}));
  EXPECT_EQ(at(x0 + 5, y0), (std::array<int, 3>{6, 6, 6}));
  // Slots 10 and 11 are columns 2 and 3 of the last row, and they keep the zeros that pack filled
  // the page with.
  for (std::size_t x = 12; x < 24; ++x)
    for (std::size_t y = 12; y < 18; ++y) ASSERT_EQ(at(x, y), black);
}

struct Decoded {
  int width = 0, height = 0, subsampling = -1;
  std::vector<std::uint8_t> rgb;
};

// Reads the header first, because the pixel buffer is sized from the dimensions it reports.
// Failures are recorded with EXPECT, so the handle is still destroyed and the caller still gets a
// result.
Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsampling, &colorspace), 0);
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  EXPECT_EQ(tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0), 0);
  tjDestroy(h);
  return d;
}

// Looks for the byte pair FF, m anywhere in the file. JPEG scan data puts a 00 after a literal FF
// byte, so compressed pixels cannot imitate the frame markers asked for here.
bool has_marker(const std::vector<std::uint8_t>& b, std::uint8_t m) {
  for (std::size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == m) return true;
  return false;
}

TEST(RgbPage, BaselineJfif444AndFaithfulAtFullQuality) {
  // Pitch 18 allows two cells across a 40-texel page, so both pictures share one row and the page
  // is 36 × 18.
  const auto l = *AtlasLayout::make(2, 16, 40);
  const auto pages = l.pack([](std::size_t i) { return std::vector<std::uint8_t>(16 * 16 * 3, i ? 200 : 40); });
  ASSERT_EQ(pages.size(), 1u);
  const auto jpeg = pages[0].to_jpeg(100);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  // The identifier follows the two-byte start marker, the two-byte APP0 marker and the two-byte
  // segment length.
  EXPECT_EQ(std::string(jpeg->begin() + 6, jpeg->begin() + 10), "JFIF");
  EXPECT_TRUE(has_marker(*jpeg, 0xC0));   // baseline
  EXPECT_FALSE(has_marker(*jpeg, 0xC2));  // not progressive
  const auto d = decode(*jpeg);
  EXPECT_EQ(d.subsampling, TJSAMP_444);
  EXPECT_EQ(d.width, 36);
  EXPECT_EQ(d.height, 18);
  // Only the left cell is compared, borders included. Its last two columns share 8 × 8 blocks with
  // the neighbour of value 200, so the tolerance of 2 also covers blocks with a sharp edge.
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 18; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_LE(std::abs(int{d.rgb[(y * 36 + x) * 3 + c]} - 40), 2) << x << "," << y;
  // Lower quality gives a smaller file of the same page.
  EXPECT_LT(pages[0].to_jpeg(10)->size(), jpeg->size());
}

TEST(EncodeAtlas, NamesPagesInOrderAndCountsDecodedBytes) {
  const auto l = *AtlasLayout::make(962, 128, 4096);
  // The cast wraps values modulo 256, so picture 256 is black again.
  const auto pages = l.pack([](std::size_t i) { return std::vector<std::uint8_t>(128 * 128 * 3, static_cast<std::uint8_t>(i)); });
  WebExportOptions options;
  std::vector<WebExportFile> files;
  WebExportReport report;
  const auto d = encode_atlas("thumbs", l, pages, options, files, report);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "thumbs-0.jpg");
  EXPECT_EQ(files[1].name, "thumbs-1.jpg");
  ASSERT_EQ(report.files.size(), 2u);
  EXPECT_EQ(report.files[1], (std::pair<std::string, std::uint64_t>{"thumbs-1.jpg", files[1].bytes.size()}));
  // The expected total counts four bytes per texel, although RgbPage stores three. The second page
  // holds one picture but keeps the full width of 31 × 130 = 4030.
  EXPECT_EQ(report.decoded_atlas_bytes, (4030ull * 4030 + 4030ull * 130) * 4);
  // The comparison is on exact text, so key order and spacing matter too.
  EXPECT_EQ(orvane_archive_io::json_value_text(*d),
            R"({"border":1,"cols":31,"pages":[{"file":"thumbs-0.jpg","height":4030,"width":4030},)"
            R"({"file":"thumbs-1.jpg","height":130,"width":4030}],"per_page":961,"size":128,"tile":130})");
  const auto second = decode(files[1].bytes);
  EXPECT_EQ(second.width, 4030);
  EXPECT_EQ(second.height, 130);
}

}  // namespace atlas_test
}  // namespace orvane_core::web_export
