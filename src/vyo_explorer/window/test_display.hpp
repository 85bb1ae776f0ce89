#pragma once

// For tests that need a display: a private X server with a window manager for the life of one test, and
// a capture of the root window's pixels. Header-only, so only the test binaries that use it pay for it.

#include "vyo_explorer/window/xlib.hpp"
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane_core/camera/image.hpp"

extern char** environ;

namespace vyo_explorer::window::test_display {

using namespace std::chrono_literals;

// How long a test waits for a state it expects before it fails: far more than a loaded machine needs.
inline constexpr std::chrono::seconds kDeadline{60};

// Whether the window and every window above it are mapped (the window manager shows it).
inline bool viewable(Display* x, ::Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(x, w, &a) != 0 && a.map_state == IsViewable;
}

// A private X server with a window manager, for the life of one test.
class PrivateDisplay {
 public:
  // `screen` is Xvfb's width x height x depth.
  explicit PrivateDisplay(const std::string& screen = "1280x1024x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    // -displayfd lets the server pick a free display number and tell it back.
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> xvfb = {"Xvfb", "-displayfd",   fd_text,     "-screen",
                                     "0",    screen, "-nolisten", "tcp"};
    xvfb_pid_ = spawn(xvfb, {}, fds[1]);
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (xvfb_pid_ <= 0 || number.empty()) return;
    name_ = ":" + number;
    wm_pid_ = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + name_}, -1);
    if (wm_pid_ > 0) wm_running_ = wait_for_window_manager();
  }

  ~PrivateDisplay() {
    for (pid_t pid : {wm_pid_, xvfb_pid_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }

  const std::string& name() const { return name_; }
  bool ready() const { return !name_.empty() && wm_running_; }

 private:
  // Runs a program found on PATH with `extra_env` added and its output discarded; it is killed when
  // this process dies, so a crashed test leaves no server behind. `keep_fd` stays open in the child.
  static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                     int keep_fd) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).starts_with("DISPLAY=")) continue;
      env_text.emplace_back(*e);
    }
    for (const std::string& e : extra_env) env_text.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
      (void)keep_fd;  // inherited: pipes are not close-on-exec
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(devnull);
    return pid;
  }

  // The window manager announces itself on the root window; windows mapped before that get no frame.
  bool wait_for_window_manager() {
    Display* d = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (d == nullptr) d = XOpenDisplay(name_.c_str());
      if (d != nullptr) {
        const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", xlib::no);
        Atom type = xlib::none;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const int rc = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, xlib::no, XA_WINDOW, &type,
                                          &format, &count, &after, &data);
        const bool found = rc == xlib::success && count == 1;
        if (data != nullptr) XFree(data);
        if (found) {
          XCloseDisplay(d);
          return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    if (d != nullptr) XCloseDisplay(d);
    return false;
  }

  std::string name_;
  pid_t xvfb_pid_ = -1;
  pid_t wm_pid_ = -1;
  bool wm_running_ = false;
};

// The root window's pixels in a rectangle as 8-bit RGB, or nothing when the server refuses. The server
// refuses a rectangle reaching past the screen, so only the part on screen is read; the rest is black.
inline std::optional<orvane_core::camera::image::ImageU8> capture_root(Display* x, int left, int top, int width,
                                                                       int height) {
  XSync(x, xlib::no);
  if (width <= 0 || height <= 0) return std::nullopt;
  const int screen_w = DisplayWidth(x, DefaultScreen(x)), screen_h = DisplayHeight(x, DefaultScreen(x));
  const int x0 = std::max(left, 0), y0 = std::max(top, 0);
  const int x1 = std::min(left + width, screen_w), y1 = std::min(top + height, screen_h);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  if (x0 < x1 && y0 < y1) {
    XImage* image = XGetImage(x, DefaultRootWindow(x), x0, y0, static_cast<unsigned>(x1 - x0),
                              static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    auto channel = [](unsigned long pixel, unsigned long mask) {
      int shift = 0;
      while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
      }
      return static_cast<std::uint8_t>((pixel >> shift) & mask);
    };
    for (int py = y0; py < y1; ++py) {
      for (int px = x0; px < x1; ++px) {
        const unsigned long p = XGetPixel(image, px - x0, py - y0);
        std::uint8_t* out = &rgb[(static_cast<std::size_t>(py - top) * static_cast<std::size_t>(width) +
                                  static_cast<std::size_t>(px - left)) * 3];
        out[0] = channel(p, image->red_mask);
        out[1] = channel(p, image->green_mask);
        out[2] = channel(p, image->blue_mask);
      }
    }
    XDestroyImage(image);
  }
  return orvane_core::camera::image::ImageU8(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                             3, std::move(rgb));
}

}  // namespace vyo_explorer::window::test_display
