#pragma once

// What the window thread hands the agent's calls: the model, the 3D viewport as the calls see it, the
// window host and the model's record of the window.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "vyo_explorer/layout/layout_application.hpp"
#include "vyo_explorer/dock/tab.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/viewer_3d/viewer_3d.hpp"
#include "vyo_explorer/window/window_host.hpp"

namespace vyo_explorer::mcp {

// The 3D viewport as the agent's calls read and move it.
struct ViewportView {
  // The size of the last render in physical pixels; 0 x 0 before the first.
  std::array<std::uint32_t, 2> render_size{};
  // The node and image the viewport looks through, if it does.
  std::optional<std::array<std::uint32_t, 2>> looking_through;
  // Ends the camera lock (on that node only, when one is given), committing its pending move; gives the
  // node whose version changed. Unset while the viewport has no camera lock to end.
  std::function<std::optional<std::uint32_t>(std::optional<std::uint32_t>)> exit_camera_lock;
  // Puts a look-through view back on the image's pose in the node's current version.
  std::function<void()> resnap_camera_view;
  // The viewport itself, read by the documents that report its camera; unset where there is none.
  viewer_3d::Viewer3D* viewer = nullptr;
};

struct Agent {
  state::AppState& app;
  ViewportView& viewport;
  vyo_explorer::window::WindowHost& host;
  dock::WindowRecord& window;
};

// What a screenshot photographs.
namespace screenshot_target {
struct Window {
  bool operator==(const Window&) const = default;
};
struct Panel {
  dock::Tab tab = dock::Tab::Scene;
  bool operator==(const Panel&) const = default;
};
// The 3D viewport's render with nothing painted over it.
struct RenderTarget {
  bool operator==(const RenderTarget&) const = default;
};
}  // namespace screenshot_target
using ScreenshotTarget =
    std::variant<screenshot_target::Window, screenshot_target::Panel, screenshot_target::RenderTarget>;

}  // namespace vyo_explorer::mcp
