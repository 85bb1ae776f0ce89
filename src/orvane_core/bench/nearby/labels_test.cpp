/*
 * Checks image stems, default group labels, letters and whole track labels against fixed texts.
 * The stem and group tests run on a small reconstruction whose image names are swapped for the
 * ones under test.
 */
#include "orvane_core/bench/nearby/labels.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::bench::nearby {
namespace labels_test {

namespace rc = orvane_core::reconstruction;

rc::EditedReconstruction named(std::vector<std::string> names) {
  auto d = orvane_zuvo_format::testing::small_embedded_data();
  d.image_names = std::move(names);
  return rc::EditedReconstruction(std::make_shared<const rc::ZuvoReconstruction>(*rc::from_zuvo_data(d)));
}

TEST(NearbyLabels, StemsAndTheDefaultGroupLabel) {
  // Names with directories, with no extension and with two, of which just the last is dropped.
  // Index 3 is the first past the table.
  const auto e = named({"a/b/IMG_7.jpg", "plain", "x/y.tar.gz"});
  EXPECT_EQ(image_stem(e, 0), "IMG_7");
  EXPECT_EQ(image_stem(e, 1), "plain");
  EXPECT_EQ(image_stem(e, 2), "y.tar");
  EXPECT_THROW(image_stem(e, 3), orvane::ContractViolation);
  EXPECT_EQ(group_label(std::nullopt, e, 0, {10.5, 20.49}), "IMG_7@11,20");
  // Both halves move away from zero: rounding half up would give 0 for -0.5, and half to even
  // would give 2 for 2.5.
  EXPECT_EQ(group_label(std::nullopt, e, 0, {-0.5, 2.5}), "IMG_7@-1,3");
  // A caller's label is kept as given, spaces included.
  EXPECT_EQ(group_label(std::string("  mine "), e, 0, {10.5, 20.49}), "  mine ");
}

TEST(NearbyLabels, LettersInBijectiveBase26AndTheTrackLabel) {
  // The table brackets each change of length: 26 one-letter and 676 two-letter texts fill 0 to
  // 701.
  const std::vector<std::pair<std::size_t, std::string>> table{
      {0, "a"}, {1, "b"}, {25, "z"}, {26, "aa"}, {27, "ab"}, {701, "zz"}, {702, "aaa"}};
  for (const auto& [j, text] : table) EXPECT_EQ(track_letters(j), text) << j;
  EXPECT_EQ(nearby_track_label("IMG_7@11,20", 1, 0, std::nullopt), "IMG_7@11,20 1a");
  EXPECT_EQ(nearby_track_label("IMG_7@11,20", 1, 1, std::nullopt), "IMG_7@11,20 1b");
  EXPECT_EQ(nearby_track_label("IMG_0042@512,384", 1, 1, 118u), "IMG_0042@512,384 1b pt 118");
  EXPECT_EQ(nearby_track_label("g", 3, std::nullopt, std::nullopt), "g 3");
}

}  // namespace labels_test
}  // namespace orvane_core::bench::nearby
