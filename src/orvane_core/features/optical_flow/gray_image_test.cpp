/*
 * Checks the byte conversion against a plain division by 255, the stepped view against images laid
 * out by hand, and the length checks of the two constructors that take a whole list.
 */
#include "orvane_core/features/optical_flow/gray_image.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {
namespace {

// Exact comparison is intended: the table must give the very bits of the division. The second
// image has its only bright byte last, which tells (2, 1) from (2, 0).
TEST(GrayImage, FromU8DividesEachByteBy255RowMajor) {
  const std::vector<std::uint8_t> bytes{0, 51, 255, 1, 128, 7, 200};  // 7 = not a multiple of four
  const GrayImage img = GrayImage::from_u8(7, 1, bytes);
  ASSERT_EQ(img.data.size(), 7u);
  for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(img.data[i], static_cast<float>(bytes[i]) / 255.0f);
  EXPECT_EQ(img.data[2], 1.0f);
  const GrayImage two = GrayImage::from_u8(3, 2, std::vector<std::uint8_t>{0, 0, 0, 0, 0, 255});
  EXPECT_EQ(two.at(2, 1), 1.0f);
  EXPECT_EQ(two.at(2, 0), 0.0f);
}

TEST(GrayImage, FromAViewReadsThroughItsSteps) {
  // A 3 × 2 block of bytes, read as itself, transposed, with every other column and upside down.
  const std::vector<std::uint8_t> bytes{10, 20, 30, 40, 50, 60};
  const GrayImage plain = GrayImage::from_u8(3, 2, bytes);
  EXPECT_EQ(GrayImage::from_u8_view(3, 2, bytes.data(), 3, 1), plain);
  // Swapped steps transpose: pixel (1, 0) is read at offset 3 and gives 40.
  const GrayImage t = GrayImage::from_u8_view(2, 3, bytes.data(), 1, 3);
  EXPECT_EQ(t, GrayImage::from_u8(2, 3, std::vector<std::uint8_t>{10, 40, 20, 50, 30, 60}));
  // Offsets 0, 2, 3 and 5, which skips the middle column.
  EXPECT_EQ(GrayImage::from_u8_view(2, 2, bytes.data(), 3, 2),
            GrayImage::from_u8(2, 2, std::vector<std::uint8_t>{10, 30, 40, 60}));
  // Starts at the second row and steps backwards, so row 1 of the result is read from offset 0.
  EXPECT_EQ(GrayImage::from_u8_view(3, 2, bytes.data() + 3, -3, 1),
            GrayImage::from_u8(3, 2, std::vector<std::uint8_t>{40, 50, 60, 10, 20, 30}));
  // Tall enough for bands of rows on the pool.
  std::vector<std::uint8_t> big(300 * 200);
  // The pattern repeats after 251 bytes, which divides neither side, so a shifted row or column
  // does not pass unnoticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 % 251);
  std::vector<std::uint8_t> transposed(big.size());
  for (std::size_t r = 0; r < 200; ++r)
    for (std::size_t c = 0; c < 300; ++c) transposed[c * 200 + r] = big[r * 300 + c];
  EXPECT_EQ(GrayImage::from_u8_view(200, 300, big.data(), 1, 300), GrayImage::from_u8(200, 300, transposed));
}

TEST(GrayImage, WrongLengthIsAContractBreak) {
  // One byte too many is refused just like the list that is one value too short below; a width of
  // 0 with no bytes is a valid empty image.
  const std::vector<std::uint8_t> bytes(5);
  EXPECT_THROW(GrayImage::from_u8(2, 2, bytes), orvane::ContractViolation);
  EXPECT_THROW(GrayImage::from_data(3, 1, std::vector<float>(2)), orvane::ContractViolation);
  EXPECT_TRUE(GrayImage::from_u8(0, 4, {}).empty());
}

}  // namespace
}  // namespace orvane_core::features::optical_flow
