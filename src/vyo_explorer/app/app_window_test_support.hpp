#pragma once

// The viewer's real window under a private X server with openbox, for tests: the display, the event
// loop, the model, the app, and an X connection for synthetic events and captures of the root window.

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/window/test_display.hpp"

// GLFW's native accessors; its own header wants the XRandR headers.
extern "C" ::Window glfwGetX11Window(GLFWwindow* window);
extern "C" ::Display* glfwGetX11Display();

namespace vyo_explorer::app_window_test {

// Where the tests leave their screenshots for a person to look at.
inline std::filesystem::path shot_dir() {
  const char* dir = std::getenv("ORVANE_SHOT_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path(::testing::TempDir());
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ready()) << "Xvfb with openbox did not start";
    if (const char* old = std::getenv("DISPLAY")) saved_display_ = old;
    setenv("DISPLAY", display_.name().c_str(), 1);
    auto loop = app::EventLoop::create();
    ASSERT_TRUE(loop) << loop.error();
    loop_ = std::move(*loop);
    state_ = std::make_unique<state::AppState>();
    x_ = XOpenDisplay(display_.name().c_str());
    ASSERT_NE(x_, nullptr);
  }

  void TearDown() override {
    app_.reset();
    state_.reset();
    loop_.reset();
    if (x_ != nullptr) XCloseDisplay(x_);
    if (saved_display_) setenv("DISPLAY", saved_display_->c_str(), 1);
    else unsetenv("DISPLAY");
  }

  void frame() {
    app_->request_redraw();
    app_->pump(false);
  }

  // Runs xdotool on the test's display with these arguments (real X input through XTEST); no frame is
  // drawn while it runs, however long it holds a key. Then waits until the viewer has taken in every
  // event it caused.
  void xdotool(const std::string& args) {
    ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << "xdotool " << args;
    settle();
  }

  // The server's events reach the window's connection, and frames run until the viewer's input
  // queue is empty.
  void settle() {
    XSync(glfwGetX11Display(), False);
    frame();
    for (int i = 0; i < 200 && app_->pending_window_events() > 0; ++i) frame();
    ASSERT_EQ(app_->pending_window_events(), 0u);
    frame();
  }

  // A primary click at a point of the client area, in window coordinates.
  void click_at(float x, float y) {
    int wx = 0, wy = 0;
    glfwGetWindowPos(app_->window(), &wx, &wy);
    xdotool("mousemove --sync " + std::to_string(wx + int(x)) + " " + std::to_string(wy + int(y)) + " click 1");
  }

  // A primary click on the middle of the control with this label, as drawn in the last frame.
  void click_control(std::string_view label) {
    const app::widgets::Record* r = app_->widget_records.find(label);
    ASSERT_NE(r, nullptr) << label;
    click_at(r->rect.x + r->rect.width / 2, r->rect.y + r->rect.height / 2);
  }

  // Asks for the keyboard focus and draws until the window has it.
  void focus_window() {
    glfwFocusWindow(app_->window());
    for (int i = 0; i < 200 && !glfwGetWindowAttrib(app_->window(), GLFW_FOCUSED); ++i) {
      XSync(glfwGetX11Display(), False);
      frame();
    }
    ASSERT_TRUE(glfwGetWindowAttrib(app_->window(), GLFW_FOCUSED));
  }

  // The client area on the root window, in pixels.
  std::array<int, 4> client_rect() {
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetWindowPos(app_->window(), &x, &y);
    glfwGetFramebufferSize(app_->window(), &w, &h);
    return {x, y, w, h};
  }

  orvane_core::camera::image::ImageU8 capture() {
    const auto r = client_rect();
    auto image = window::test_display::capture_root(x_, r[0], r[1], r[2], r[3]);
    EXPECT_TRUE(image.has_value());
    return image ? std::move(*image) : orvane_core::camera::image::ImageU8(1, 1, 3, std::vector<std::uint8_t>(3));
  }

  // Wider than the window with its frame, so the window manager keeps the asked-for size.
  window::test_display::PrivateDisplay display_{"1920x1200x24"};
  std::optional<std::string> saved_display_;
  std::unique_ptr<app::EventLoop> loop_;
  std::unique_ptr<state::AppState> state_;
  std::unique_ptr<App> app_;
  Display* x_ = nullptr;
};

}  // namespace vyo_explorer::app_window_test
