/*
 * Checks both guards on plain numbers, with no index file, at the values where acceptance turns
 * into refusal, along with the exact sentences shown to the user.
 */
#include "orvane_core/bench/track_at_pixel/members/forest_images.hpp"

#include <gtest/gtest.h>

namespace orvane_core::bench::track_at_pixel::members {
namespace forest_images_test {

TEST(ForestImages, AnIndexOverAnotherImageListIsRefused) {
  EXPECT_FALSE(check_forest_images(std::nullopt, 6)) << "an index that records no count is trusted";
  EXPECT_FALSE(check_forest_images(6U, 6));
  // A larger count is refused too, although many of its image numbers would be in range.
  const auto other = check_forest_images(9U, 6);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->reason, "the SIFT index covers 9 images, but the reconstruction has 6 images");
  EXPECT_EQ(other->stage, RefusalStage::Constellation);

  // 5 is the last valid number among six images; 6 is the first past the end.
  EXPECT_FALSE(check_found_image(5, 6));
  const auto past = check_found_image(6, 6);
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->reason, "the SIFT index found image 6, but the reconstruction has 6 images");
  EXPECT_EQ(name_of(past->stage), "constellation");
}

}  // namespace forest_images_test
}  // namespace orvane_core::bench::track_at_pixel::members
