#include "vyo_explorer/window/glfw_window_host.hpp"
#include "vyo_explorer/window/test_display.hpp"

#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" ::Display* glfwGetX11Display();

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

  // Pumps events (and redraws) until `done` has held for `settle` without a break, or a generous
  // deadline passes. The window manager acts on requests in its own time, so a state that holds only
  // for a moment (before a queued request lands) does not count.
  std::optional<WindowObservation> wait_until(GlfwWindowHost& host,
                                              const std::function<bool(const WindowObservation&)>& done,
                                              std::chrono::milliseconds settle = 300ms) {
    const auto deadline = std::chrono::steady_clock::now() + test_display::kDeadline;
    std::optional<WindowObservation> o;
    auto since = std::chrono::steady_clock::time_point::max();  // max: `done` does not hold now
    while (std::chrono::steady_clock::now() < deadline) {
      glfwPollEvents();
      o = host.observe();
      const auto now = std::chrono::steady_clock::now();
      if (o && done(*o)) {
        if (since == std::chrono::steady_clock::time_point::max()) since = now;
        if (now - since >= settle) return o;
      } else {
        since = std::chrono::steady_clock::time_point::max();
      }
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
    XSync(glfwGetX11Display(), False);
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
  ClearColorFn clear_color_ = nullptr;
  ClearFn clear_ = nullptr;
  FinishFn finish_ = nullptr;
};

TEST_F(GlfwWindowHostTest, MovesResizesMaximizesAndRestoresARealWindow) {
  GlfwWindowHost host(window_);
  auto first = wait_until(host, [](const WindowObservation& o) { return o.inner_size[0] == 400; });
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
  ASSERT_TRUE(host.apply(place));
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
  ASSERT_TRUE(host.apply(maximize));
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
  ASSERT_TRUE(host.apply(resize));
  auto still = wait_until(
      host,
      [](const WindowObservation& o) { return o.state == WindowState::Maximized && o.inner_size[0] > 1000; },
      1000ms);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->state, WindowState::Maximized);

  // Restore: back to the size asked for while it was maximized.
  WindowChange restore;
  restore.state = WindowState::Normal;
  ASSERT_TRUE(host.apply(restore));
  auto restored = wait_until(host, [](const WindowObservation& o) {
    return o.state == WindowState::Normal && o.inner_size[0] < 1000;
  });
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state, WindowState::Normal);
  EXPECT_EQ(restored->inner_size, (std::array<std::uint32_t, 2>{520, 380}));

  // Fullscreen on the window's monitor, then back to the windowed size.
  WindowChange fullscreen;
  fullscreen.state = WindowState::Fullscreen;
  ASSERT_TRUE(host.apply(fullscreen));
  auto filled = wait_until(host, [](const WindowObservation& o) {
    return o.state == WindowState::Fullscreen && o.inner_size == std::array<std::uint32_t, 2>{1280, 1024};
  });
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->state, WindowState::Fullscreen);
  EXPECT_EQ(filled->inner_size, (std::array<std::uint32_t, 2>{1280, 1024}));
  ASSERT_TRUE(filled->monitor);
  EXPECT_EQ(filled->monitor->size, (std::array<std::uint32_t, 2>{1280, 1024}));
  ASSERT_TRUE(host.apply(restore));
  auto windowed = wait_until(host, [](const WindowObservation& o) {
    return o.state == WindowState::Normal && o.inner_size == std::array<std::uint32_t, 2>{520, 380};
  });
  ASSERT_TRUE(windowed);
  EXPECT_EQ(windowed->state, WindowState::Normal);
  EXPECT_EQ(windowed->inner_size, (std::array<std::uint32_t, 2>{520, 380}));

  // Minimize, then restore again.
  WindowChange minimize;
  minimize.state = WindowState::Minimized;
  ASSERT_TRUE(host.apply(minimize));
  auto minimized =
      wait_until(host, [](const WindowObservation& o) { return o.state == WindowState::Minimized; });
  ASSERT_TRUE(minimized);
  EXPECT_EQ(minimized->state, WindowState::Minimized);
  ASSERT_TRUE(host.apply(restore));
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
