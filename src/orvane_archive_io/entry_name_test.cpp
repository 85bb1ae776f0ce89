/*
 * Pins the text form of archive entry names in both directions. A path, its dimensions and an
 * element type are joined with dots into a name, and parsing such a name gives the parts back
 * together with the decoded byte length. The cases also fix which names are refused as arrays and
 * how a JSON entry is told by its ending.
 */
#include "orvane_archive_io/entry_name.hpp"

#include <gtest/gtest.h>

namespace orvane_archive_io {
namespace {

TEST(EntryName, BuildsNamesFromShapes) {
  EXPECT_EQ(json_entry_name("cameras/metadata"), "cameras/metadata.json.zst");
  EXPECT_EQ(array_entry_name("points3d/positions_xyzw", {12, 4}, ElementType::float64),
            "points3d/positions_xyzw.12.4.float64.zst");
  EXPECT_EQ(array_entry_name("points3d/positions_xyzw", {0, 4}, ElementType::float64),
            "points3d/positions_xyzw.0.4.float64.zst");
  EXPECT_EQ(array_entry_name("two_view_geometries/f_matrices", {7, 3, 3}, ElementType::float64),
            "two_view_geometries/f_matrices.7.3.3.float64.zst");
  EXPECT_EQ(array_entry_name("thumbnail_y_x_rgb", {128, 128, 3}, ElementType::uint8), "thumbnail_y_x_rgb.128.128.3.uint8.zst");
  EXPECT_EQ(array_entry_name("images/sift_content_hashes", {3}, ElementType::uint128), "images/sift_content_hashes.3.uint128.zst");
  const ElementType all[] = {ElementType::uint8, ElementType::uint32, ElementType::uint64,
                             ElementType::uint128, ElementType::float32, ElementType::float64};
  const std::size_t sizes[] = {1, 4, 8, 16, 4, 8};
  // The two tables are parallel: sizes[i] belongs to all[i], and each type must also survive the
  // trip through its name.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(element_type_size(all[i]), sizes[i]);
    EXPECT_EQ(element_type_from_name(element_type_name(all[i])), all[i]);
  }
}

TEST(EntryName, ParsesShapesBack) {
  auto s = parse_array_entry_name("features/descriptors.250.128.uint8.zst");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path, "features/descriptors");
  EXPECT_EQ(s->dims, (std::vector<std::uint64_t>{250, 128}));
  EXPECT_EQ(s->type, ElementType::uint8);
  // 250 * 128 elements of one byte.
  EXPECT_EQ(s->byte_length(), 32000u);
  auto h = parse_array_entry_name("images/feature_tool_hashes.2.uint128.zst");
  ASSERT_TRUE(h);
  // Two elements of 16 bytes.
  EXPECT_EQ(h->byte_length(), 32u);

  // Refused in turn: a JSON entry, no dimensions, an unknown type, a leading zero, a sign, an
  // empty last path component and a missing suffix.
  const char* not_arrays[] = {"metadata.json.zst", "a.zst", "a.3.int8.zst", "a.03.uint8.zst", "a.-3.uint8.zst",
                              ".3.uint8.zst", "dir/.3.uint8.zst", "a.3.uint8", "a.+3.uint8.zst"};
  for (const char* name : not_arrays) EXPECT_FALSE(parse_array_entry_name(name)) << name;
  // 2^64 - 1 still fits one dimension, so the name parses; multiplied by 16 it does not fit, and
  // byte_length() is empty.
  auto overflow = parse_array_entry_name("a.18446744073709551615.16.uint8.zst");
  ASSERT_TRUE(overflow);
  EXPECT_FALSE(overflow->byte_length());
  EXPECT_TRUE(is_json_entry_name("images/names.json.zst"));
  EXPECT_FALSE(is_json_entry_name("images/names.json"));
}

}  // namespace
}  // namespace orvane_archive_io
