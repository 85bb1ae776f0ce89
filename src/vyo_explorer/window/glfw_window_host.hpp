#pragma once

#include <array>
#include <optional>

#include "vyo_explorer/window/window_host.hpp"

struct GLFWwindow;
struct GLFWmonitor;

namespace vyo_explorer::window {

// The window host over a GLFW 3.3 window (not owned; null means there is no window). A windowed
// window's monitor is the one holding its frame's centre, a fullscreen one's the monitor it fills.
// Sizes are reported in physical pixels (the framebuffer), positions in desktop pixels.
class GlfwWindowHost final : public WindowHost {
 public:
  explicit GlfwWindowHost(GLFWwindow* window) : window_(window) {}

  void set_state(WindowState state) override;
  std::expected<void, std::string> set_outer_position(std::int32_t x, std::int32_t y) override;
  void set_inner_size(std::uint32_t width, std::uint32_t height) override;
  void focus() override;
  std::optional<WindowObservation> observe() override;

  GLFWwindow* window() const { return window_; }

 private:
  void leave_minimized();
  void leave_fullscreen();
  void leave_maximized();
  // The monitor the window is on, or null when it cannot be told.
  GLFWmonitor* current_monitor();

  GLFWwindow* window_;
  // The windowed place and size (client area, screen coordinates) to come back to from fullscreen.
  std::optional<std::array<int, 4>> windowed_;
};

// One monitor as GLFW reports it: name (absent when GLFW knows none), the position of its top-left
// corner, the size of its current video mode (0 x 0 when there is none) and its content scale.
MonitorInfo monitor_info(GLFWmonitor* monitor);

}  // namespace vyo_explorer::window
