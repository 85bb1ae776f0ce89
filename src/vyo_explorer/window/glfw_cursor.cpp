/*
 * Maps a requested cursor to a GLFW cursor object, kept in `made_` under its enum value for reuse,
 * and puts it on the window.
 */
#include "vyo_explorer/window/glfw_cursor.hpp"

#include <GLFW/glfw3.h>

namespace vyo_explorer::window {

namespace {

int standard_shape(Cursor cursor) {
  switch (cursor) {
    case Cursor::Text: return GLFW_IBEAM_CURSOR;
    case Cursor::PointingHand: return GLFW_HAND_CURSOR;
    case Cursor::ResizeVertical: return GLFW_VRESIZE_CURSOR;
    case Cursor::ResizeHorizontal: return GLFW_HRESIZE_CURSOR;
    default: return GLFW_ARROW_CURSOR;
  }
}

}  // namespace

GlfwCursorSink::~GlfwCursorSink() {
  // The window lets go of its cursor before the loop destroys it.
  if (window_ != nullptr && applied_) glfwSetCursor(window_, nullptr);
  for (GLFWcursor* c : made_)
    if (c != nullptr) glfwDestroyCursor(c);
}

void GlfwCursorSink::set_cursor(Cursor cursor) {
  // `applied_` lets a first request for Arrow through, although `current_` already holds that
  // value.
  if (applied_ && cursor == current_) return;
  current_ = cursor;
  applied_ = true;
  if (window_ == nullptr) return;
  GLFWcursor*& made = made_[static_cast<std::size_t>(cursor)];
  if (made == nullptr) {
    if (has_standard_shape(cursor)) made = glfwCreateStandardCursor(standard_shape(cursor));
    // Also true when GLFW could not make the standard shape, so the drawn image serves as the
    // fallback.
    if (made == nullptr) {
      CursorImage image = cursor_image(cursor);
      GLFWimage glfw{image.size, image.size, image.rgba.data()};
      made = glfwCreateCursor(&glfw, image.hot_spot[0], image.hot_spot[1]);
    }
  }
  glfwSetCursor(window_, made);
}

}  // namespace vyo_explorer::window
