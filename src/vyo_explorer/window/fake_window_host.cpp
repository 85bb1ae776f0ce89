/*
 * Logs each call in `calls` before acting on it, so a refused move or an empty observation is
 * recorded too, and keeps the result in plain fields that observe() later assembles into a
 * WindowObservation. Requests take effect at once, so the next observation already shows them.
 */
#include "vyo_explorer/window/fake_window_host.hpp"

#include <fmt/format.h>

namespace vyo_explorer::window {

void FakeWindowHost::set_state(WindowState s) {
  calls.push_back(fmt::format("set_state({})", wire_name(s)));
  state = s;
}

std::expected<void, std::string> FakeWindowHost::set_outer_position(std::int32_t x, std::int32_t y) {
  calls.push_back(fmt::format("set_outer_position({}, {})", x, y));
  if (!positionable) return std::unexpected(std::string(positioning_error));
  position = {x, y};
  return {};
}

void FakeWindowHost::set_inner_size(std::uint32_t width, std::uint32_t height) {
  calls.push_back(fmt::format("set_inner_size({}, {})", width, height));
  inner_size = {width, height};
}

void FakeWindowHost::focus() {
  calls.emplace_back("focus");
  focused = true;
}

std::optional<WindowObservation> FakeWindowHost::observe() {
  calls.emplace_back("observe");
  if (!has_window) return std::nullopt;
  WindowObservation o;
  // An absent or out-of-range index leaves the monitor unset, and the scale factor then falls back
  // to 1.0.
  if (current_monitor && *current_monitor < monitors.size()) o.monitor = monitors[*current_monitor];
  o.scale_factor = o.monitor ? o.monitor->scale_factor : 1.0;
  o.inner_size = inner_size;
  // The simulated window has no frame, so its outer and inner geometry are the same.
  o.outer_size = inner_size;
  if (positionable) {
    o.outer_position = position;
    o.inner_position = position;
  }
  o.focused = focused;
  o.state = state;
  o.monitors = monitors_current_first(o.monitor, monitors);
  return o;
}

}  // namespace vyo_explorer::window
