#pragma once

// The viewer's real window under a private X server with openbox, for tests: the display, the event
// loop, the model, the app, and an X connection for synthetic events and captures of the root window.

#include <GLFW/glfw3.h>
#include "vyo_explorer/window/xlib.hpp"
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <string>
#include <vector>

#include "orvane_archive_io/workspace.hpp"
#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/mcp/request.hpp"
#include "vyo_explorer/mcp/server/queue.hpp"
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

// An empty workspace folder of this process's own under the tests' temporary folder, marked as one.
inline std::filesystem::path fresh_workspace(const std::string& prefix) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / (prefix + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / orvane_archive_io::kWorkspaceMarker) << "";
  return dir;
}

// One row per case of a table test, each with what was wrong; printed whole, and failed once at the end
// so that every case is seen.
struct FaultTable {
  std::ostringstream text;
  int failures = 0;
  void row(std::string_view name, const std::vector<std::string>& found) {
    text << name << " " << (found.empty() ? std::string("whole") : fmt::format("{} faults", found.size())) << "\n";
    for (const std::string& f : found) text << "    " << f << "\n";
    failures += found.empty() ? 0 : 1;
  }
  void expect_none() {
    std::cout << text.str();
    EXPECT_EQ(failures, 0) << text.str();
  }
};

class WindowTest : public ::testing::Test {
 protected:
  // `screen` is the private server's, as Xvfb takes it: wider and taller than the largest window the test
  // asks for with its frame, so the window manager keeps the asked-for size and the window stays on screen.
  explicit WindowTest(const std::string& screen = "1920x1200x24") : display_(screen) {}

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
    sender_.reset();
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

  // Draws frames, each after the X server's events so far have reached the window's connection, until
  // `done` holds; fails the test naming `what` when a generous deadline passes first.
  bool frames_until(const std::function<bool()>& done, std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + window::test_display::kDeadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "still waiting for " << what << " after " << window::test_display::kDeadline.count()
                      << " s";
        return false;
      }
      XSync(glfwGetX11Display(), xlib::no);
      frame();
    }
    return true;
  }

  // Runs xdotool on the test's display with these arguments (real X input through XTEST); no frame is
  // drawn while it runs, however long it holds a key. Then waits until the viewer has taken in every
  // event it caused.
  void xdotool(const std::string& args) {
    ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << "xdotool " << args;
    settle();
  }

  // The server's events reach the window's connection, frames run until the viewer's input queue is
  // empty, then `after` more frames let what the last event started land.
  void settle(int after = 1) {
    XSync(glfwGetX11Display(), xlib::no);
    frame();
    frames_until([&] { return app_->pending_window_events() == 0; }, "the viewer's input queue to empty");
    for (int i = 0; i < after; ++i) frame();
  }

  // The app's window opened over the state, a few frames drawn, and shown.
  void start_app(int frames = 4) {
    app_ = std::make_unique<App>(*loop_, *state_, std::nullopt, true);
    app_->resumed();
    ASSERT_FALSE(app_->fatal()) << app_->fatal()->message();
    for (int i = 0; i < frames; ++i) frame();
    wait_shown();
  }

  // The app's window opened with an MCP request queue (its sending end in `sender_`), then `file` opened
  // in it and its loading waited for.
  void start_serving_app_on(const std::filesystem::path& file) {
    auto [sender, receiver] = mcp::server::RequestQueue::make();
    sender_.emplace(std::move(sender));
    app_ = std::make_unique<App>(*loop_, *state_, std::move(receiver), true);
    app_->resumed();
    ASSERT_FALSE(app_->fatal()) << app_->fatal()->message();
    wait_shown();
    state_->open_files({file});
    frames_until([&] { return state_->nodes.size() == 1 && !state_->background_task; },
                 file.filename().string() + " to open");
    ASSERT_EQ(state_->nodes.size(), 1u);
  }

  // A parsed command through the window's request queue, answered by the frames it takes; none when no
  // answer came.
  std::optional<mcp::ToolResult> answer(mcp::Command command, std::string_view tool) {
    auto [reply, wait] = mcp::ReplyChannel::make();
    EXPECT_FALSE(sender_->push(mcp::Request{std::move(command), std::move(reply)}).has_value());
    frames_until([&] { return wait.wait_for(std::chrono::milliseconds(0)) == mcp::ReplyWait::Answered; },
                 std::string(tool) + "'s answer");
    return wait.take_result();
  }

  // The window mapped by the window manager and holding the keyboard focus, its events taken in.
  void wait_shown() {
    const ::Window w = glfwGetX11Window(app_->window());
    frames_until([&] { return window::test_display::viewable(x_, w); }, "the window manager to map the window");
    focus_window();
    settle();
  }

  // A key pressed or let go on the window, as the X server delivers it, then settled as above. The
  // event's time moves on with each one, so no release reads as the window library's key repeat.
  void key_event(KeySym sym, bool press, int after = 1) {
    const std::uint64_t before = app_->window_events_received();
    send_key(sym, press);
    XSync(x_, xlib::no);
    frames_until([&] { return app_->window_events_received() > before; }, "the key event to reach the viewer");
    settle(after);
  }
  void send_key(KeySym sym, bool press) {
    const ::Window w = glfwGetX11Window(app_->window());
    XEvent e{};
    e.xkey.type = press ? KeyPress : KeyRelease;
    e.xkey.display = x_;
    e.xkey.window = w;
    e.xkey.root = DefaultRootWindow(x_);
    e.xkey.keycode = XKeysymToKeycode(x_, sym);
    e.xkey.same_screen = xlib::yes;
    e.xkey.time = key_time_ += 100;
    XSendEvent(x_, w, xlib::yes, press ? KeyPressMask : KeyReleaseMask, &e);
  }

  // A key pressed and let go, both sent at once: the input queue gives the press one frame and the
  // release the next, so however slow the frames, the GUI never holds the key long enough to repeat it.
  void press_key(KeySym sym) {
    const std::uint64_t before = app_->window_events_received();
    send_key(sym, true);
    send_key(sym, false);
    XSync(x_, xlib::no);
    frames_until([&] { return app_->window_events_received() >= before + 2; }, "the key's press and release");
    settle(2);
  }

  // A primary click at a point of the client area, in window coordinates.
  void click_at(float x, float y) {
    int wx = 0, wy = 0;
    glfwGetWindowPos(app_->window(), &wx, &wy);
    xdotool("mousemove --sync " + std::to_string(wx + int(x)) + " " + std::to_string(wy + int(y)) + " click 1");
  }

  // A primary click on the middle of the control with this label, as drawn in the last frame.
  void click_control(std::string_view label) {
    const vyo_explorer::widgets::Record* r = app_->widget_records.find(label);
    ASSERT_NE(r, nullptr) << label;
    click_at(r->rect.x + r->rect.width / 2, r->rect.y + r->rect.height / 2);
  }

  // Asks for the keyboard focus and draws until the window has it.
  void focus_window() {
    glfwFocusWindow(app_->window());
    frames_until([&] { return glfwGetWindowAttrib(app_->window(), GLFW_FOCUSED) != 0; }, "the keyboard focus");
  }

  // The client area on the root window, in pixels.
  std::array<int, 4> client_rect() {
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetWindowPos(app_->window(), &x, &y);
    glfwGetFramebufferSize(app_->window(), &w, &h);
    return {x, y, w, h};
  }

  // The screen as the last frame left it: the window's own drawing requests are done first.
  orvane_core::camera::image::ImageU8 capture() {
    XSync(glfwGetX11Display(), xlib::no);
    const auto r = client_rect();
    auto image = window::test_display::capture_root(x_, r[0], r[1], r[2], r[3]);
    EXPECT_TRUE(image.has_value());
    return image ? std::move(*image) : orvane_core::camera::image::ImageU8(1, 1, 3, std::vector<std::uint8_t>(3));
  }

  window::test_display::PrivateDisplay display_;
  std::optional<std::string> saved_display_;
  std::unique_ptr<app::EventLoop> loop_;
  std::unique_ptr<state::AppState> state_;
  std::unique_ptr<App> app_;
  std::optional<mcp::server::RequestSender> sender_;
  Display* x_ = nullptr;
  ::Time key_time_ = 1000;
};

}  // namespace vyo_explorer::app_window_test
