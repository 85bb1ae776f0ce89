#pragma once

// The cursor sink of a GLFW window: standard cursors where GLFW 3.3 has the shape, the drawn images
// (glfwCreateCursor) for the others. Cursors are made on first use and destroyed with the sink, which
// must go before glfwTerminate.

#include <array>

#include "vyo_explorer/window/cursor.hpp"

struct GLFWwindow;
struct GLFWcursor;

namespace vyo_explorer::window {

class GlfwCursorSink final : public CursorSink {
 public:
  explicit GlfwCursorSink(GLFWwindow* window) : window_(window) {}
  ~GlfwCursorSink() override;
  GlfwCursorSink(const GlfwCursorSink&) = delete;
  GlfwCursorSink& operator=(const GlfwCursorSink&) = delete;

  // Sets the window's cursor when it differs from the one set last.
  void set_cursor(Cursor cursor) override;
  Cursor current() const override { return current_; }

 private:
  GLFWwindow* window_ = nullptr;
  std::array<GLFWcursor*, 11> made_{};
  Cursor current_ = Cursor::Arrow;
  bool applied_ = false;
};

}  // namespace vyo_explorer::window
