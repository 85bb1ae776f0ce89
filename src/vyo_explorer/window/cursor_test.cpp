/*
 * Checks that the drawn cursors can be told apart by pixels and by name, have the expected size
 * and an inner hot spot, and that the remembering sink returns what it was given.
 */
#include "vyo_explorer/window/cursor.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vyo_explorer::window {
namespace {

TEST(Cursors, EveryShapeHasADistinctDrawnImageWithItsHotSpotInside) {
  std::set<std::vector<std::uint8_t>> seen;
  std::set<std::string_view> names;
  // Relies on NotAllowed being the last enumerator and the values running on from zero; a cursor
  // added after it would not be visited.
  for (int k = 0; k <= static_cast<int>(Cursor::NotAllowed); ++k) {
    const Cursor c = static_cast<Cursor>(k);
    const CursorImage image = cursor_image(c);
    ASSERT_EQ(image.size, 32) << cursor_name(c);
    ASSERT_EQ(image.rgba.size(), 4u * 32 * 32);
    EXPECT_TRUE(image.hot_spot[0] >= 0 && image.hot_spot[0] < 32 && image.hot_spot[1] >= 0 && image.hot_spot[1] < 32);
    std::size_t white = 0, black = 0;
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
      if (image.rgba[i + 3] == 0) continue;
      (image.rgba[i] == 255 ? white : black) += 1;
    }
    // A white shape with a black rim reads on light and dark backgrounds alike.
    EXPECT_GT(white, 20u) << cursor_name(c);
    EXPECT_GT(black, 20u) << cursor_name(c);
    // Inserting fails when an earlier cursor gave identical pixels; the hot spot is not compared,
    // so differing there alone is not enough.
    EXPECT_TRUE(seen.insert(image.rgba).second) << cursor_name(c) << " looks like another cursor";
    EXPECT_TRUE(names.insert(cursor_name(c)).second);
  }
  for (Cursor c : {Cursor::Move, Cursor::AllScroll, Cursor::Grabbing, Cursor::ResizeNeSw, Cursor::ResizeNwSe})
    EXPECT_FALSE(has_standard_shape(c)) << cursor_name(c);
  RememberedCursor sink;
  EXPECT_EQ(sink.current(), Cursor::Arrow);
  sink.set_cursor(Cursor::Grabbing);
  EXPECT_EQ(cursor_name(sink.current()), "grabbing");
}

}  // namespace
}  // namespace vyo_explorer::window
