/*
 * Turns one requested window change into an ordered run of calls on the host's virtual operations,
 * and works out which monitor a window belongs to. The single observation at the start decides
 * both whether a move is refused and which state is restored at the end. The two monitor functions
 * work on their arguments alone.
 */
#include "vyo_explorer/window/window_host.hpp"

namespace vyo_explorer::window {

std::expected<void, std::string> WindowHost::apply(const WindowChange& change) {
  const std::optional<WindowObservation> observed = observe();
  if (!observed) return std::unexpected(std::string(no_window_error));
  // Checked first so that a refused move leaves the window as it was, rather than un-maximized.
  if (change.outer_position && !observed->outer_position)
    return std::unexpected(std::string(positioning_error));

  const bool geometry = change.outer_position || change.inner_size;
  if (geometry) {
    set_state(WindowState::Normal);  // out of minimized, fullscreen and maximized, in that order
    if (change.outer_position) {
      if (auto moved = set_outer_position((*change.outer_position)[0], (*change.outer_position)[1]); !moved) {
        return moved;
      }
    }
    if (change.inner_size) set_inner_size((*change.inner_size)[0], (*change.inner_size)[1]);
  }
  if (change.state) {
    // Comes after the geometry, because the switch to Normal above would otherwise undo the named
    // state.
    set_state(*change.state);
  } else if (geometry && observed->state != WindowState::Normal) {
    set_state(observed->state);
  }
  if (change.focus) focus();
  return {};
}

std::optional<std::size_t> monitor_holding_centre(const std::vector<MonitorInfo>& monitors,
                                                  const std::array<std::int32_t, 2>& position,
                                                  const std::array<std::uint32_t, 2>& size) {
  // Widened to 64 bits so that a position near the int32 limit plus half the size cannot overflow.
  const std::int64_t cx = static_cast<std::int64_t>(position[0]) + size[0] / 2;
  const std::int64_t cy = static_cast<std::int64_t>(position[1]) + size[1] / 2;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const MonitorInfo& m = monitors[i];
    const std::int64_t left = m.position[0], top = m.position[1];
    // Right and bottom edges are exclusive, so a centre at x 1920 belongs to the monitor starting
    // there, not the one ending there.
    if (cx >= left && cx < left + m.size[0] && cy >= top && cy < top + m.size[1]) return i;
  }
  return std::nullopt;
}

std::vector<MonitorInfo> monitors_current_first(const std::optional<MonitorInfo>& current,
                                                const std::vector<MonitorInfo>& all) {
  std::vector<MonitorInfo> out;
  if (current) out.push_back(*current);
  for (const MonitorInfo& m : all) {
    // Skips entries equal to `current` so that it is not listed twice.
    if (!current || !(m == *current)) out.push_back(m);
  }
  return out;
}

}  // namespace vyo_explorer::window
