#pragma once

// The pointer cursors the viewer shows, and the sink that puts one on the window. GLFW 3.3 has only
// the arrow, the I-beam, the crosshair, the hand and the two straight resize cursors; the others are
// drawn here as small RGBA images with their hot spots.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vyo_explorer::window {

enum class Cursor : std::uint8_t {
  Arrow,
  Text,
  PointingHand,
  Move,
  AllScroll,
  Grabbing,
  ResizeVertical,
  ResizeHorizontal,
  ResizeNeSw,
  ResizeNwSe,
  NotAllowed,
};

// "arrow", "text", "pointing_hand", "move", "all_scroll", "grabbing", "resize_vertical",
// "resize_horizontal", "resize_ne_sw", "resize_nw_se", "not_allowed".
std::string_view cursor_name(Cursor cursor);

// A cursor drawn in code: `size` × `size` straight-alpha RGBA pixels, rows top down.
struct CursorImage {
  int size = 0;
  std::array<int, 2> hot_spot{0, 0};
  std::vector<std::uint8_t> rgba;
};

// Whether GLFW 3.3 has a standard cursor of that shape.
bool has_standard_shape(Cursor cursor);
// The drawn image of a cursor; every shape has one, so that a missing standard cursor can fall back.
CursorImage cursor_image(Cursor cursor);

// Where the GUI pass hands the cursor it wants shown; called once per frame on the window thread.
class CursorSink {
 public:
  virtual ~CursorSink() = default;
  virtual void set_cursor(Cursor cursor) = 0;
  // The cursor last set (the arrow before any).
  virtual Cursor current() const = 0;
};

// A sink that only remembers, for windows that have no cursor of their own (headless passes).
class RememberedCursor final : public CursorSink {
 public:
  void set_cursor(Cursor cursor) override { current_ = cursor; }
  Cursor current() const override { return current_; }

 private:
  Cursor current_ = Cursor::Arrow;
};

}  // namespace vyo_explorer::window
