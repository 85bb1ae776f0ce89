#include "vyo_explorer/app/press_times.hpp"

#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <vector>

// GLFW's X11 accessors, declared here because glfw3native.h also wants the XRandR headers.
extern "C" {
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace vyo_explorer::app {
namespace {

struct Seen {
  Window window = 0;
  std::vector<double> presses;  // server seconds
  std::optional<double> latest; // the latest server time of any input event
};

// Called by Xlib for each queued event; never takes one out of the queue.
Bool note(Display*, XEvent* e, XPointer arg) {
  auto& seen = *reinterpret_cast<Seen*>(arg);
  Time t = 0;
  switch (e->type) {
    case ButtonPress:
    case ButtonRelease:
      if (e->xbutton.window != seen.window) return False;
      t = e->xbutton.time;
      // Buttons 4 to 7 are the wheel, which GLFW reports as scrolling.
      if (e->type == ButtonPress && (e->xbutton.button < 4 || e->xbutton.button > 7))
        seen.presses.push_back(double(t) / 1000.0);
      break;
    case MotionNotify: t = e->xmotion.time; break;
    case KeyPress:
    case KeyRelease: t = e->xkey.time; break;
    default: return False;
  }
  seen.latest = std::max(seen.latest.value_or(0.0), double(t) / 1000.0);
  return False;
}

}  // namespace

void PressTimes::wait(GLFWwindow* window) {
  Display* display = window != nullptr ? glfwGetX11Display() : nullptr;
  if (display == nullptr) {
    glfwWaitEvents();
    return;
  }
  // glfwPostEmptyEvent sends an X event too, so the connection alone wakes this wait.
  while (XPending(display) == 0) {
    pollfd fd{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
    (void)::poll(&fd, 1, -1);
  }
}

void PressTimes::scan(GLFWwindow* window) {
  Display* display = window != nullptr ? glfwGetX11Display() : nullptr;
  if (display == nullptr) return;
  Seen seen{.window = glfwGetX11Window(window)};
  XEvent e;
  (void)XCheckIfEvent(display, &e, note, reinterpret_cast<XPointer>(&seen));
  // An event is read no sooner than it was made: the least difference is the clocks' offset.
  if (seen.latest) {
    const double d = glfwGetTime() - *seen.latest;
    offset_ = offset_ ? std::min(*offset_, d) : d;
  }
  presses_.insert(presses_.end(), seen.presses.begin(), seen.presses.end());
}

double PressTimes::take(double now) {
  if (presses_.empty() || !offset_) {
    presses_.clear();
    return now;
  }
  const double t = presses_.front() + *offset_;
  presses_.pop_front();
  return std::min(t, now);
}

}  // namespace vyo_explorer::app
