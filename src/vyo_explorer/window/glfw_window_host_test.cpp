#include "vyo_explorer/window/glfw_window_host.hpp"
#include "vyo_explorer/window/test_display.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
::Display* glfwGetX11Display();
::Window glfwGetX11Window(GLFWwindow* window);
}

namespace vyo_explorer::window {
namespace {

using namespace std::chrono_literals;

using test_display::PrivateDisplay;

using ClearColorFn = void (*)(float, float, float, float);
using ClearFn = void (*)(unsigned int);
using FinishFn = void (*)();

class GlfwWindowHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ready()) << "Xvfb with openbox did not start";
    if (const char* old = std::getenv("DISPLAY")) saved_display_ = old;
    setenv("DISPLAY", display_.name().c_str(), 1);
    ASSERT_TRUE(glfwInit());
    glfw_up_ = true;
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    window_ = glfwCreateWindow(400, 300, "host test", nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    glfwMakeContextCurrent(window_);
    clear_color_ = reinterpret_cast<ClearColorFn>(glfwGetProcAddress("glClearColor"));
    clear_ = reinterpret_cast<ClearFn>(glfwGetProcAddress("glClear"));
    finish_ = reinterpret_cast<FinishFn>(glfwGetProcAddress("glFinish"));
    ASSERT_TRUE(clear_color_ && clear_ && finish_);
    x_ = XOpenDisplay(display_.name().c_str());
    ASSERT_NE(x_, nullptr);
    xwindow_ = glfwGetX11Window(window_);
    XSelectInput(x_, xwindow_, StructureNotifyMask);
  }

  void TearDown() override {
    if (x_ != nullptr) XCloseDisplay(x_);
    if (window_ != nullptr) glfwDestroyWindow(window_);
    if (glfw_up_) glfwTerminate();
    if (saved_display_) {
      setenv("DISPLAY", saved_display_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

  void draw() {
    clear_color_(1.0f, 0.0f, 1.0f, 1.0f);
    clear_(0x00004000);  // GL_COLOR_BUFFER_BIT
    finish_();
    glfwSwapBuffers(window_);
  }

  // Reads the configure events the X server has sent for the window so far; the drawing-area sizes
  // go to `configured_`.
  void read_configure_events() {
    XSync(x_, xlib::no);
    while (XPending(x_) > 0) {
      XEvent e;
      XNextEvent(x_, &e);
      if (e.type == ConfigureNotify && e.xconfigure.window == xwindow_) {
        configured_.push_back({static_cast<std::uint32_t>(e.xconfigure.width),
                               static_cast<std::uint32_t>(e.xconfigure.height)});
      }
    }
  }

  // Applies a change, recording the window's configure events from here on.
  std::expected<void, std::string> request(GlfwWindowHost& host, const WindowChange& change) {
    read_configure_events();
    configured_.clear();
    return host.apply(change);
  }

  // Whether the window manager has taken the window: framed (it announces the frame's extents) and shown.
  bool managed() {
    const Atom extents = XInternAtom(x_, "_NET_FRAME_EXTENTS", xlib::yes);
    if (extents == xlib::none || !test_display::viewable(x_, xwindow_)) return false;
    Atom type = xlib::none;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(x_, xwindow_, extents, 0, 4, xlib::no, XA_CARDINAL, &type, &format, &count,
                                      &after, &data);
    if (data != nullptr) XFree(data);
    return rc == xlib::success && format == 32 && count == 4;
  }

  // Pumps events (and redraws) until an observation shows `done`, or a generous deadline passes. With
  // `configured_to`, only observations after the X server configured the window to that drawing-area
  // size since the last `request` count: the window manager carries out queued requests in its own time,
  // and a state that holds before they land (a maximized window asked to resize and then maximize
  // again) says nothing about them.
  std::optional<WindowObservation> wait_until(GlfwWindowHost& host,
                                              const std::function<bool(const WindowObservation&)>& done,
                                              std::optional<std::array<std::uint32_t, 2>> configured_to = {}) {
    const auto deadline = std::chrono::steady_clock::now() + test_display::kDeadline;
    std::optional<WindowObservation> o;
    while (std::chrono::steady_clock::now() < deadline) {
      glfwPollEvents();
      read_configure_events();
      const bool configured =
          !configured_to || std::find(configured_.begin(), configured_.end(), *configured_to) != configured_.end();
      o = host.observe();
      if (configured && o && done(*o)) return o;
      if (!glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) draw();
      std::this_thread::sleep_for(20ms);
    }
    return o;
  }

  // Whether the drawing area shows exactly the cleared colour: every pixel inside the observed
  // rectangle is magenta and none on the one-pixel ring around it.
  bool capture_shows_drawing_area(const WindowObservation& o, std::string& why) {
    if (!o.inner_position) {
      why = "no inner position";
      return false;
    }
    const int x = (*o.inner_position)[0] - 1, y = (*o.inner_position)[1] - 1;
    const int w = static_cast<int>(o.inner_size[0]) + 2, h = static_cast<int>(o.inner_size[1]) + 2;
    // The window's own drawing requests are done before the screen is read.
    XSync(glfwGetX11Display(), xlib::no);
    const auto image = test_display::capture_root(x_, x, y, w, h);
    if (!image) {
      why = "XGetImage failed";
      return false;
    }
    auto is_magenta = [&](int px, int py) {
      const std::uint8_t* p = image->bytes().data() + (static_cast<std::size_t>(py) * static_cast<std::size_t>(w) +
                                               static_cast<std::size_t>(px)) * 3;
      return p[0] == 255 && p[1] == 0 && p[2] == 255;
    };
    long inside_wrong = 0, ring_magenta = 0;
    for (int py = 0; py < h; ++py) {
      for (int px = 0; px < w; ++px) {
        const bool ring = px == 0 || py == 0 || px == w - 1 || py == h - 1;
        const bool m = is_magenta(px, py);
        if (ring && m) ++ring_magenta;
        if (!ring && !m) ++inside_wrong;
      }
    }
    why = "inside not cleared: " + std::to_string(inside_wrong) +
          ", ring cleared: " + std::to_string(ring_magenta);
    return inside_wrong == 0 && ring_magenta == 0;
  }

  PrivateDisplay display_;
  std::optional<std::string> saved_display_;
  bool glfw_up_ = false;
  GLFWwindow* window_ = nullptr;
  Display* x_ = nullptr;
  ::Window xwindow_ = 0;
  std::vector<std::array<std::uint32_t, 2>> configured_;
  ClearColorFn clear_color_ = nullptr;
  ClearFn clear_ = nullptr;
  FinishFn finish_ = nullptr;
};

TEST_F(GlfwWindowHostTest, MovesResizesMaximizesAndRestoresARealWindow) {
  GlfwWindowHost host(window_);
  auto first = wait_until(host, [&](const WindowObservation& o) { return managed() && o.inner_size[0] == 400; });
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->monitor);
  EXPECT_EQ(first->monitor->position, (std::array<std::int32_t, 2>{0, 0}));
  EXPECT_EQ(first->monitor->size, (std::array<std::uint32_t, 2>{1280, 1024}));
  EXPECT_EQ(first->monitors.size(), 1u);
  EXPECT_EQ(first->state, WindowState::Normal);
  ASSERT_TRUE(first->outer_position);

  // Move and resize.
  WindowChange place;
  place.outer_position = std::array<std::int32_t, 2>{150, 120};
  place.inner_size = std::array<std::uint32_t, 2>{500, 360};
  ASSERT_TRUE(request(host, place));
  auto placed = wait_until(host, [](const WindowObservation& o) {
    return o.outer_position == std::array<std::int32_t, 2>{150, 120} &&
           o.inner_size == std::array<std::uint32_t, 2>{500, 360};
  });
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->outer_position, (std::array<std::int32_t, 2>{150, 120}));
  EXPECT_EQ(placed->inner_size, (std::array<std::uint32_t, 2>{500, 360}));
  EXPECT_EQ(placed->state, WindowState::Normal);
  // The frame sits around the drawing area.
  ASSERT_TRUE(placed->inner_position);
  EXPECT_GE((*placed->inner_position)[0], 150);
  EXPECT_GT((*placed->inner_position)[1], 120);  // below a title bar
  EXPECT_GT(placed->outer_size[1], placed->inner_size[1]);

  // The captured screen shows the cleared colour exactly inside the observed rectangle.
  std::string why;
  bool shown = false;
  // Until the drawing shows on the screen, however slow the server and the window manager are.
  const auto deadline = std::chrono::steady_clock::now() + test_display::kDeadline;
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    draw();
    glfwPollEvents();
    shown = capture_shows_drawing_area(*host.observe(), why);
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(shown) << why;

  // Maximize: the window fills the screen's work area.
  WindowChange maximize;
  maximize.state = WindowState::Maximized;
  ASSERT_TRUE(request(host, maximize));
  auto maximized = wait_until(host, [](const WindowObservation& o) {
    return o.state == WindowState::Maximized && o.inner_size[0] > 1000;
  });
  ASSERT_TRUE(maximized);
  EXPECT_EQ(maximized->state, WindowState::Maximized);
  EXPECT_GT(maximized->inner_size[0], 1000u);
  EXPECT_GT(maximized->inner_size[1], 800u);

  // Resizing a maximized window keeps it maximized.
  WindowChange resize;
  resize.inner_size = std::array<std::uint32_t, 2>{520, 380};
  ASSERT_TRUE(request(host, resize));
  auto still = wait_until(
      host,
      [](const WindowObservation& o) { return o.state == WindowState::Maximized && o.inner_size[0] > 1000; },
      std::array<std::uint32_t, 2>{520, 380});
  ASSERT_TRUE(still);
  EXPECT_EQ(still->state, WindowState::Maximized);

  // Restore: back to the size asked for while it was maximized.
  WindowChange restore;
  restore.state = WindowState::Normal;
  ASSERT_TRUE(request(host, restore));
  auto restored = wait_until(host, [](const WindowObservation& o) {
    return o.state == WindowState::Normal && o.inner_size == std::array<std::uint32_t, 2>{520, 380};
  });
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state, WindowState::Normal);
  EXPECT_EQ(restored->inner_size, (std::array<std::uint32_t, 2>{520, 380}));

  // Fullscreen on the window's monitor, then back to the windowed size.
  WindowChange fullscreen;
  fullscreen.state = WindowState::Fullscreen;
  ASSERT_TRUE(request(host, fullscreen));
  auto filled = wait_until(host, [](const WindowObservation& o) {
    return o.state == WindowState::Fullscreen && o.inner_size == std::array<std::uint32_t, 2>{1280, 1024};
  });
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->state, WindowState::Fullscreen);
  EXPECT_EQ(filled->inner_size, (std::array<std::uint32_t, 2>{1280, 1024}));
  ASSERT_TRUE(filled->monitor);
  EXPECT_EQ(filled->monitor->size, (std::array<std::uint32_t, 2>{1280, 1024}));
  ASSERT_TRUE(request(host, restore));
  auto windowed = wait_until(host, [](const WindowObservation& o) {
    return o.state == WindowState::Normal && o.inner_size == std::array<std::uint32_t, 2>{520, 380};
  });
  ASSERT_TRUE(windowed);
  EXPECT_EQ(windowed->state, WindowState::Normal);
  EXPECT_EQ(windowed->inner_size, (std::array<std::uint32_t, 2>{520, 380}));

  // Minimize, then restore again.
  WindowChange minimize;
  minimize.state = WindowState::Minimized;
  ASSERT_TRUE(request(host, minimize));
  auto minimized =
      wait_until(host, [](const WindowObservation& o) { return o.state == WindowState::Minimized; });
  ASSERT_TRUE(minimized);
  EXPECT_EQ(minimized->state, WindowState::Minimized);
  ASSERT_TRUE(request(host, restore));
  auto back = wait_until(host, [](const WindowObservation& o) { return o.state == WindowState::Normal; });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, WindowState::Normal);
}

TEST(GlfwWindowHostNoWindow, ObservesNothingAndRefusesChanges) {
  GlfwWindowHost host(nullptr);
  EXPECT_EQ(host.observe(), std::nullopt);
  WindowChange change;
  change.focus = true;
  auto result = host.apply(change);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), no_window_error);
}

}  // namespace
}  // namespace vyo_explorer::window
