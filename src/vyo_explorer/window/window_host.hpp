#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyo_explorer/window/window_change.hpp"

namespace vyo_explorer::window {

// The error text of a platform that does not tell (and so does not let us set) a window's place.
inline constexpr std::string_view positioning_error =
    "This platform does not let an application position its own window.";
// The error text when there is no window to observe.
inline constexpr std::string_view no_window_error =
    "This viewer has no window to read or change — the window tools need a running viewer.";

// One measurement of the native window, in physical pixels.
struct WindowObservation {
  std::optional<MonitorInfo> monitor;  // the window's monitor, when the window library knows it
  double scale_factor = 1.0;           // physical pixels per GUI point
  std::array<std::uint32_t, 2> outer_size{};
  std::array<std::uint32_t, 2> inner_size{};
  std::optional<std::array<std::int32_t, 2>> outer_position;  // absent where the platform does not tell
  std::optional<std::array<std::int32_t, 2>> inner_position;
  bool focused = false;
  WindowState state = WindowState::Normal;
  std::vector<MonitorInfo> monitors;  // the window's monitor first, when known, then the others

  friend bool operator==(const WindowObservation&, const WindowObservation&) = default;
};

// The window as the application state sees it. Every call comes on the window thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Puts the window in that state.
  virtual void set_state(WindowState state) = 0;
  // Moves the window frame's top-left corner; fails with `positioning_error` where the platform cannot
  // tell the frame's place.
  virtual std::expected<void, std::string> set_outer_position(std::int32_t x, std::int32_t y) = 0;
  // Asks for a new drawing-area size; the next observation shows what was granted.
  virtual void set_inner_size(std::uint32_t width, std::uint32_t height) = 0;
  // Asks the window system to bring the window to the foreground.
  virtual void focus() = 0;
  // Measures the window; nothing when there is no window.
  virtual std::optional<WindowObservation> observe() = 0;

  // Carries out a whole change already fitted to the monitors, through the five operations above:
  // leaves minimized/fullscreen/maximized before moving or resizing, puts the observed state back
  // afterwards unless the change names one, then focuses. A change that moves the window fails with
  // `positioning_error` before anything is touched when the window's place cannot be observed.
  std::expected<void, std::string> apply(const WindowChange& change);
};

// Where a window's monitor is taken to be: the monitor that holds the rectangle's centre, or nothing.
std::optional<std::size_t> monitor_holding_centre(const std::vector<MonitorInfo>& monitors,
                                                  const std::array<std::int32_t, 2>& position,
                                                  const std::array<std::uint32_t, 2>& size);

// The observation's monitor list: `current` first when known, then every other monitor in order.
std::vector<MonitorInfo> monitors_current_first(const std::optional<MonitorInfo>& current,
                                                const std::vector<MonitorInfo>& all);

}  // namespace vyo_explorer::window
