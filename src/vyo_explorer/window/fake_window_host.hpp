#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vyo_explorer/window/window_host.hpp"

namespace vyo_explorer::window {

// A window host without a window system: a scripted set of monitors and a simulated window that
// takes every request as asked. Like a Wayland window it has no outer position unless `positionable`
// is set. Each call is written to `calls` ("set_state(maximized)", "set_outer_position(10, 20)",
// "set_inner_size(800, 600)", "focus", "observe") so the order of calls can be checked.
class FakeWindowHost final : public WindowHost {
 public:
  FakeWindowHost() = default;
  FakeWindowHost(std::vector<MonitorInfo> monitors, std::optional<std::size_t> current_monitor)
      : monitors(std::move(monitors)), current_monitor(current_monitor) {}

  void set_state(WindowState state) override;
  std::expected<void, std::string> set_outer_position(std::int32_t x, std::int32_t y) override;
  void set_inner_size(std::uint32_t width, std::uint32_t height) override;
  void focus() override;
  std::optional<WindowObservation> observe() override;

  // The script and the simulated window.
  std::vector<MonitorInfo> monitors;
  std::optional<std::size_t> current_monitor;  // index into `monitors`; absent: the library cannot tell
  bool has_window = true;
  bool positionable = false;
  WindowState state = WindowState::Normal;
  std::array<std::int32_t, 2> position{0, 0};
  std::array<std::uint32_t, 2> inner_size{800, 600};
  bool focused = false;

  std::vector<std::string> calls;
};

}  // namespace vyo_explorer::window
