#include "orvane_core/features/optical_flow/gray_image.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {
namespace {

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

TEST(GrayImage, WrongLengthIsAContractBreak) {
  const std::vector<std::uint8_t> bytes(5);
  EXPECT_THROW(GrayImage::from_u8(2, 2, bytes), orvane::ContractViolation);
  EXPECT_THROW(GrayImage::from_data(3, 1, std::vector<float>(2)), orvane::ContractViolation);
  EXPECT_TRUE(GrayImage::from_u8(0, 4, {}).empty());
}

}  // namespace
}  // namespace orvane_core::features::optical_flow
