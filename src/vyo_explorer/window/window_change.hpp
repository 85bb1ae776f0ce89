#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/json_value.hpp"
#include "vyo_explorer/layout_error/layout_error.hpp"

namespace vyo_explorer::window {

using layout::known_keys;
using layout::LayoutError;

// The native window's state; the value order is the order of the wire names in messages.
enum class WindowState : std::uint8_t { Normal = 0, Maximized = 1, Minimized = 2, Fullscreen = 3 };

// "normal", "maximized", "minimized" or "fullscreen".
std::string_view wire_name(WindowState state);
// The state with exactly that wire name, or nothing.
std::optional<WindowState> window_state_from_wire_name(std::string_view name);
// "normal, maximized, minimized, fullscreen".
std::string all_window_state_wire_names();

// A monitor rectangle in physical desktop pixels: top-left corner and size (both sides at least 1 when
// read from a document).
struct MonitorRect {
  std::array<std::int32_t, 2> position{};
  std::array<std::uint32_t, 2> size{};
  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

// One monitor as the window library reports it. `size` is 0 x 0 when no video mode is known.
struct MonitorInfo {
  std::optional<std::string> name;
  std::array<std::int32_t, 2> position{};
  std::array<std::uint32_t, 2> size{};
  double scale_factor = 1.0;
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// A requested or recorded window geometry; every part is optional. Positions and sizes are physical
// pixels; `monitor` is the monitor on which `outer_position` and `inner_size` were recorded.
struct WindowChange {
  std::optional<std::array<std::int32_t, 2>> outer_position;
  std::optional<std::array<std::uint32_t, 2>> inner_size;
  std::optional<MonitorRect> monitor;
  bool focus = false;
  std::optional<WindowState> state;

  friend bool operator==(const WindowChange&, const WindowChange&) = default;

  // Whether the change asks for anything at all.
  bool asks_anything() const { return outer_position || inner_size || monitor || focus || state; }

  // Reads the "window" member of a layout document found at `path`; the first fault, in the order
  // state, outer_position, inner_size, monitor, focus (after the key check), is the error.
  static std::expected<WindowChange, LayoutError> from_json(const orvane_archive_io::JsonValue& value,
                                                            std::string_view path);
  // Appends the change as a JSON object indented for nesting level `level` (two blanks a level);
  // "{}" when nothing is set. Focus is never written.
  void write_json(std::string& out, unsigned level) const;
  // One sentence for the Action Log, such as "Moved window to (10, 20); maximized window"; empty when
  // nothing is set. `fitted_from` is the monitor the geometry was scaled from, if any.
  std::string log_text(const std::optional<MonitorRect>& fitted_from) const;
};

// A change after fitting: its `monitor` is always absent; `fitted_from` is the recorded monitor when
// the geometry was scaled from it.
struct FittedChange {
  WindowChange change;
  std::optional<MonitorRect> fitted_from;
  friend bool operator==(const FittedChange&, const FittedChange&) = default;
};

// Carries a recorded geometry onto the monitors present now. It is kept as recorded when there is no
// recorded monitor or nothing to fit, when that monitor is still present, when the whole window lies
// inside a present monitor, or when `current` is absent; otherwise position (relative to the recorded
// monitor's corner) and size are scaled per axis by current size / recorded size onto `current`.
FittedChange fit_to_monitor(const WindowChange& change, const std::vector<MonitorInfo>& monitors,
                            const std::optional<MonitorInfo>& current);

// Reads an optional pair of JSON integers within [lowest, highest]; absent or null gives nothing, any
// other value than two in-range integers fails at `path` with `message`.
std::expected<std::optional<std::array<std::int64_t, 2>>, LayoutError> int_pair(
    const orvane_archive_io::JsonValue* value, std::string_view path, std::int64_t lowest,
    std::int64_t highest, std::string_view message);

// Reads a {"position": [x, y], "size": [w, h]} monitor rectangle at `path`.
std::expected<MonitorRect, LayoutError> monitor_rect_from_json(const orvane_archive_io::JsonValue& value,
                                                               std::string_view path);

// `text` with its first character turned to lower case (Unicode simple mapping), the rest unchanged.
std::string lower(std::string_view text);

}  // namespace vyo_explorer::window
