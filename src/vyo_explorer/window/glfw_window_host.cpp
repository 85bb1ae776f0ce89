/*
 * Carries out window requests and observations through GLFW, reading the frame directly from X11
 * where there is a display. GLFW places and sizes the client area in screen coordinates, while
 * callers give the frame's corner and sizes in pixels, so frame_extents() and sizes() supply the
 * offsets and the ratio between the two. `windowed_` carries the geometry from entering fullscreen
 * to leaving it. The window manager may carry out a request later, so an observation made right
 * after one can still show the earlier state.
 */
#include "vyo_explorer/window/glfw_window_host.hpp"

#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <vector>

// GLFW's X11 accessors, declared here because glfw3native.h also wants the XRandR headers.
extern "C" {
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace vyo_explorer::window {
namespace {

// The client area's position, or nothing where the platform does not tell (GLFW reports an error
// instead, as on Wayland).
std::optional<std::array<int, 2>> client_position(GLFWwindow* window) {
  // Clears any older error, so the check below sees only what this query raised.
  glfwGetError(nullptr);
  int x = 0, y = 0;
  glfwGetWindowPos(window, &x, &y);
  if (glfwGetError(nullptr) != GLFW_NO_ERROR) return std::nullopt;
  return std::array<int, 2>{x, y};
}

// Frame thickness on each side in screen coordinates; all zero when there is no frame or none is
// known.
struct FrameExtents {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// On X11 the frame's extents are read from the window manager's property directly: GLFW's own
// query asks the manager for them and waits without end while the window is unmapped (minimized).
FrameExtents frame_extents(GLFWwindow* window) {
  FrameExtents f;
  if (Display* display = glfwGetX11Display()) {
    // True means the atom is only looked up, not created. None then says that nothing on this
    // server has ever named the property, so no frame is assumed.
    const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", True);
    if (extents == None) return f;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(display, glfwGetX11Window(window), extents, 0, 4, False, XA_CARDINAL,
                                      &type, &format, &count, &after, &data);
    // Xlib returns format 32 items as an array of long, even where long has 64 bits, hence the
    // cast to long below.
    if (rc == Success && format == 32 && count == 4 && data != nullptr) {
      const auto* v = reinterpret_cast<const long*>(data);
      // The property's order is left, right, top, bottom, so the middle two change places: {1, 1,
      // 20, 5} becomes left 1, top 20, right 1, bottom 5.
      f = FrameExtents{static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]),
                       static_cast<int>(v[3])};
    }
    if (data != nullptr) XFree(data);
    return f;
  }
  if (glfwGetWindowAttrib(window, GLFW_VISIBLE))
    glfwGetWindowFrameSize(window, &f.left, &f.top, &f.right, &f.bottom);
  return f;
}

std::vector<GLFWmonitor*> all_monitors() {
  int count = 0;
  GLFWmonitor** list = glfwGetMonitors(&count);
  if (list == nullptr || count <= 0) return {};
  return std::vector<GLFWmonitor*>(list, list + count);
}

// Negative values become 0 instead of wrapping to huge unsigned sizes.
std::uint32_t to_u32(int v) { return v > 0 ? static_cast<std::uint32_t>(v) : 0u; }

// The window's size in screen coordinates and its framebuffer's in pixels, read as one: on X11 each is
// a query of the server, and a window manager carrying out a maximize or restore meanwhile would pair
// the size before with the size after.
struct Sizes {
  int window_w = 0, window_h = 0, pixels_w = 0, pixels_h = 0;
  // Physical pixels per screen coordinate (1 on X11; 2 on a Retina display).
  double ratio() const { return (window_w > 0 && pixels_w > 0) ? static_cast<double>(pixels_w) / window_w : 1.0; }
};
Sizes sizes(GLFWwindow* window) {
  Sizes s;
  glfwGetWindowSize(window, &s.window_w, &s.window_h);
  // The framebuffer is read between two window size reads. If these agree, the pair is accepted;
  // if not, the newer size becomes the reference and the read is repeated. The limit of 16 keeps a
  // window under constant resizing from holding the caller here.
  for (int tries = 0; tries < 16; ++tries) {
    glfwGetFramebufferSize(window, &s.pixels_w, &s.pixels_h);
    int w = 0, h = 0;
    glfwGetWindowSize(window, &w, &h);
    if (w == s.window_w && h == s.window_h) break;
    s.window_w = w;
    s.window_h = h;
  }
  return s;
}

}  // namespace

MonitorInfo monitor_info(GLFWmonitor* monitor) {
  MonitorInfo info;
  if (const char* name = glfwGetMonitorName(monitor); name != nullptr) info.name = std::string(name);
  int x = 0, y = 0;
  glfwGetMonitorPos(monitor, &x, &y);
  info.position = {x, y};
  if (const GLFWvidmode* mode = glfwGetVideoMode(monitor); mode != nullptr) {
    info.size = {to_u32(mode->width), to_u32(mode->height)};
  }
  float sx = 1.0f, sy = 1.0f;
  glfwGetMonitorContentScale(monitor, &sx, &sy);
  // The horizontal scale stands for both axes.
  info.scale_factor = sx;
  return info;
}

// Callers must expect null: the platform may not tell the position, or no monitor may be found for
// the centre.
GLFWmonitor* GlfwWindowHost::current_monitor() {
  if (GLFWmonitor* fullscreen = glfwGetWindowMonitor(window_)) return fullscreen;
  const auto pos = client_position(window_);
  if (!pos) return nullptr;
  const FrameExtents f = frame_extents(window_);
  int w = 0, h = 0;
  glfwGetWindowSize(window_, &w, &h);
  const std::vector<GLFWmonitor*> monitors = all_monitors();
  std::vector<MonitorInfo> infos;
  // Built in the order of `monitors`, so an index into one fits the other. The client area is then
  // grown to the frame: 400 x 300 at (110, 140) with extents left 1, top 20, right 1, bottom 5
  // becomes 402 x 325 at (109, 120).
  for (GLFWmonitor* m : monitors) infos.push_back(monitor_info(m));
  const auto index = monitor_holding_centre(infos, {(*pos)[0] - f.left, (*pos)[1] - f.top},
                                            {to_u32(w + f.left + f.right), to_u32(h + f.top + f.bottom)});
  return index ? monitors[*index] : nullptr;
}

void GlfwWindowHost::leave_minimized() {
  // glfwRestoreWindow() undoes maximizing as well as minimizing, so without this check a maximized
  // window would lose that state here.
  if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) glfwRestoreWindow(window_);
}

void GlfwWindowHost::leave_fullscreen() {
  if (glfwGetWindowMonitor(window_) == nullptr) return;
  // If set_state() never saved a geometry, the window comes back as 1280 x 800 at (100, 100).
  const std::array<int, 4> g = windowed_.value_or(std::array<int, 4>{100, 100, 1280, 800});
  glfwSetWindowMonitor(window_, nullptr, g[0], g[1], g[2], g[3], GLFW_DONT_CARE);
}

void GlfwWindowHost::leave_maximized() {
  if (glfwGetWindowAttrib(window_, GLFW_MAXIMIZED)) glfwRestoreWindow(window_);
}

void GlfwWindowHost::set_state(WindowState state) {
  if (window_ == nullptr) return;
  switch (state) {
    case WindowState::Normal:
      // A window can be minimized and maximized at once. The first restore may bring it back still
      // maximized, which the last step then undoes.
      leave_minimized();
      leave_fullscreen();
      leave_maximized();
      break;
    case WindowState::Maximized:
      leave_minimized();
      leave_fullscreen();
      glfwMaximizeWindow(window_);
      break;
    case WindowState::Minimized:
      glfwIconifyWindow(window_);
      break;
    case WindowState::Fullscreen: {
      leave_minimized();
      // Going on while already fullscreen would overwrite `windowed_` with the monitor-filling
      // geometry and lose the size to return to.
      if (glfwGetWindowMonitor(window_) != nullptr) break;
      GLFWmonitor* monitor = current_monitor();
      if (monitor == nullptr) monitor = glfwGetPrimaryMonitor();
      const GLFWvidmode* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
      if (mode == nullptr) break;
      const auto pos = client_position(window_).value_or(std::array<int, 2>{100, 100});
      int w = 0, h = 0;
      glfwGetWindowSize(window_, &w, &h);
      // Saved before the switch, because afterwards GLFW reports the fullscreen geometry.
      windowed_ = std::array<int, 4>{pos[0], pos[1], w, h};
      // The monitor's own mode, so the display is not switched: borderless fullscreen.
      glfwSetWindowMonitor(window_, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
      break;
    }
  }
}

std::expected<void, std::string> GlfwWindowHost::set_outer_position(std::int32_t x, std::int32_t y) {
  // Reading the position doubles as a test of whether the platform supports positioning at all.
  if (window_ == nullptr || !client_position(window_)) return std::unexpected(std::string(positioning_error));
  const FrameExtents f = frame_extents(window_);
  // The caller names the frame's corner, but glfwSetWindowPos() places the client area: (150, 120)
  // with left 1 and top 20 asks for (151, 140). The sum is formed in 64 bits and clamped, since it
  // could overflow an int near the limits.
  const std::int64_t cx = static_cast<std::int64_t>(x) + f.left;
  const std::int64_t cy = static_cast<std::int64_t>(y) + f.top;
  auto to_int = [](std::int64_t v) {
    return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  };
  glfwSetWindowPos(window_, to_int(cx), to_int(cy));
  return {};
}

void GlfwWindowHost::set_inner_size(std::uint32_t width, std::uint32_t height) {
  if (window_ == nullptr) return;
  const double ratio = sizes(window_).ratio();
  auto coords = [ratio](std::uint32_t pixels) {
    const double v = static_cast<double>(pixels) / ratio;
    // Rounds to the nearest coordinate, at least 1: at ratio 2, 801 pixels give 400.5 and then
    // 401, while 0 pixels give 1.
    return static_cast<int>(std::clamp(v + 0.5, 1.0, 2147483647.0));
  };
  glfwSetWindowSize(window_, coords(width), coords(height));
}

void GlfwWindowHost::focus() {
  if (window_ != nullptr) glfwFocusWindow(window_);
}

std::optional<WindowObservation> GlfwWindowHost::observe() {
  if (window_ == nullptr) return std::nullopt;
  WindowObservation o;
  GLFWmonitor* current = current_monitor();
  if (current != nullptr) o.monitor = monitor_info(current);
  const bool minimized = glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0;
  const bool fullscreen = glfwGetWindowMonitor(window_) != nullptr;
  const bool maximized = glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) != 0;
  o.focused = glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0;
  float sx = 1.0f, sy = 1.0f;
  glfwGetWindowContentScale(window_, &sx, &sy);
  o.scale_factor = sx;
  const FrameExtents f = frame_extents(window_);
  if (const auto pos = client_position(window_)) {
    o.outer_position = std::array<std::int32_t, 2>{(*pos)[0] - f.left, (*pos)[1] - f.top};
    o.inner_position = std::array<std::int32_t, 2>{(*pos)[0], (*pos)[1]};
  }
  const Sizes now = sizes(window_);
  const int fw = now.pixels_w, fh = now.pixels_h;
  const double ratio = now.ratio();
  o.inner_size = {to_u32(fw), to_u32(fh)};
  // The extents are in screen coordinates, so they are scaled to pixels before being added: top 20
  // and bottom 5 at ratio 1.5 make 37.5, rounded to 38.
  o.outer_size = {to_u32(fw + static_cast<int>((f.left + f.right) * ratio + 0.5)),
                  to_u32(fh + static_cast<int>((f.top + f.bottom) * ratio + 0.5))};
  // These flags can hold together, so the order decides: a maximized window that is minimized
  // reports Minimized.
  o.state = minimized    ? WindowState::Minimized
            : fullscreen ? WindowState::Fullscreen
            : maximized  ? WindowState::Maximized
                         : WindowState::Normal;
  std::vector<MonitorInfo> all;
  for (GLFWmonitor* m : all_monitors()) {
    // The current monitor is skipped here and inserted in front afterwards, so it is listed once
    // and first. When it is unknown, GLFW's order stands.
    if (m != current) all.push_back(monitor_info(m));
  }
  if (o.monitor) all.insert(all.begin(), *o.monitor);
  o.monitors = std::move(all);
  return o;
}

}  // namespace vyo_explorer::window
