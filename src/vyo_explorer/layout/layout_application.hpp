#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/dock/dock_state.hpp"
#include "vyo_explorer/layout/layout.hpp"
#include "vyo_explorer/window/window_host.hpp"

// Applying layout documents to the dock and the window, and keeping the latest look at the window.
namespace vyo_explorer::dock {

// The window geometry to come back to from a maximized, minimized or fullscreen state.
struct RestoreGeometry {
  std::optional<std::array<std::int32_t, 2>> outer_position;
  std::array<std::uint32_t, 2> inner_size{};
  friend bool operator==(const RestoreGeometry&, const RestoreGeometry&) = default;
};

// What the model remembers of the window between frames.
struct WindowRecord {
  // The latest observation without its monitor list; absent before the first one and while the window
  // cannot be observed.
  std::optional<window::WindowObservation> observed;
  std::optional<RestoreGeometry> restore;
  // While the window system carries out a layout's move or resize of a window that is to end up
  // maximized, minimized or fullscreen: the state it is to end in, the size asked, whether the window has
  // been seen out of that state yet, and how many more observations to wait at most. The normal-state
  // frames on the way, still at the old size, are not the geometry to come back to.
  struct Settling {
    window::WindowState target = window::WindowState::Normal;
    std::optional<std::array<std::uint32_t, 2>> inner_size;
    bool left = false;
    std::uint32_t observations_left = 0;
  };
  std::optional<Settling> settling;
};

// Replaces the whole arrangement, floating windows included; an invalid one changes nothing.
std::expected<void, layout::LayoutError> apply_layout(DockState& state, const layout::Layout& arrangement);

// Refreshes the cached observation; while the window is in the normal state it also becomes the
// restore geometry.
void observe_window(WindowRecord& record, window::WindowHost& host);

// Applies a document: its window section (when it asks anything) fitted to the monitors present, then
// its arrangement. Gives the fitted change applied, or nothing when the document asked nothing of the
// window. An invalid arrangement or a failed window change leaves the dock as it was.
std::expected<std::optional<window::FittedChange>, layout::LayoutError> apply_window_layout(
    DockState& state, WindowRecord& record, window::WindowHost& host, const layout::WindowLayout& document);

// Reads, applies and logs a layout file: "Loaded layout from " + path, or the failed row
// "Load layout from " + path + ": " + why.
void load_layout_file(DockState& state, WindowRecord& record, action_log::ActionLog& log,
                      window::WindowHost& host, const std::filesystem::path& path);

}  // namespace vyo_explorer::dock
