#pragma once

#include <optional>

#include "vyo_explorer/dock/dock_state.hpp"
#include "vyo_explorer/mcp/command/command.hpp"

namespace vyo_explorer::mcp::panel_rect {

// The panel's body in physical pixels of the window, or nothing when it has no laid-out body.
std::optional<Rect> panel_body_pixels(const dock::DockState& dock, dock::Tab tab, float scale);

}  // namespace vyo_explorer::mcp::panel_rect
