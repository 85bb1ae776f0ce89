/*
 * Checks the layout of a filled ByteBlock and the base64 encoder on known texts. The first test
 * pushes arrays of each type in turn and then compares offsets, raw bytes and the descriptor JSON,
 * so its expected numbers depend on the order of the pushes. The second runs a table of inputs and
 * outputs.
 */
#include "orvane_core/web_export/byte_block.hpp"

#include <gtest/gtest.h>

#include "orvane_archive_io/json_writer.hpp"

namespace orvane_core::web_export {
namespace byte_block_test {

// The name must already be described, since the result of each find is dereferenced directly.
std::uint64_t offset_of(const ByteBlock& b, const std::string& name) {
  return b.arrays.find(name)->find("offset")->as_u64();
}

TEST(ByteBlock, ArraysAlignToFourBytesAndDescribeThemselves) {
  ByteBlock b;
  EXPECT_EQ(b.base64(), "");
  // Zero values pass the multiple-of-3 check and add no bytes, so the next array also starts at
  // offset 0.
  const std::vector<float> none;
  b.push_f32("empty", none);
  const std::vector<std::uint16_t> three{1, 2, 0x0304};
  b.push_u16("u16", three);
  const std::vector<std::uint8_t> rgbw{9, 8, 7, 6};
  b.push_u8("u8", 4, rgbw);
  const std::vector<std::uint32_t> word{0x01020304};
  b.push_u32("u32", word);
  const std::vector<float> one{1.0f, -2.0f, 0.5f};
  b.push_f32("f32", one);
  EXPECT_EQ(offset_of(b, "empty"), 0u);
  EXPECT_EQ(offset_of(b, "u16"), 0u);
  EXPECT_EQ(offset_of(b, "u8"), 8u);  // 6 bytes and 2 of padding
  EXPECT_EQ(offset_of(b, "u32"), 12u);
  EXPECT_EQ(offset_of(b, "f32"), 16u);
  EXPECT_EQ(b.bytes.size(), 28u);
  // 0x0304 is stored as 4, 3, then come the two padding bytes. The last four bytes are 1.0f,
  // 0x3f800000, lowest byte first.
  const std::vector<std::uint8_t> head{1, 0, 2, 0, 4, 3, 0, 0, 9, 8, 7, 6, 4, 3, 2, 1, 0, 0, 0x80, 0x3f};
  EXPECT_EQ(std::vector<std::uint8_t>(b.bytes.begin(), b.bytes.begin() + 20), head);
  EXPECT_EQ(orvane_archive_io::json_value_text(b.arrays),
            R"({"empty":{"components":3,"count":0,"offset":0,"type":"f32"},)"
            R"("f32":{"components":3,"count":1,"offset":16,"type":"f32"},)"
            R"("u16":{"components":1,"count":3,"offset":0,"type":"u16"},)"
            R"("u32":{"components":1,"count":1,"offset":12,"type":"u32"},)"
            R"("u8":{"components":4,"count":1,"offset":8,"type":"u8"}})");
  // A name described again is replaced.
  b.describe("u8", "u8", 1, 0);
  // A direct describe adds no bytes, so the new offset is the buffer's length, 28.
  EXPECT_EQ(offset_of(b, "u8"), 28u);
}

TEST(ByteBlock, Base64WithPadding) {
  struct Case {
    std::string in, out;
  };
  // The inputs cover tails of zero, one and two bytes; the last two reach the indexes 63 and 62,
  // "/" and "+".
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foobar", "Zm9vYmFy"},
                                         {"\xff\xfe\xfd", "//79"},
                                         {"\xfb\xef", "++8="}}) {
    const std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(base64_encode(bytes), c.out) << c.in;
  }
}

}  // namespace byte_block_test
}  // namespace orvane_core::web_export
