#pragma once

// The window layout tools: the layout reply (the layout document, the live window and which panels
// are open and in front), and applying a layout document an agent sends.

#include <expected>
#include <optional>
#include <vector>

#include "vyo_explorer/layout/layout.hpp"
#include "vyo_explorer/mcp/agent.hpp"
#include "vyo_explorer/mcp/command/command.hpp"

namespace vyo_explorer::mcp::window {

Json monitor_block(const vyo_explorer::window::MonitorInfo& monitor);
// The live window block; "monitors" only when a list is given.
Json block(const vyo_explorer::window::WindowObservation& observed,
           const std::optional<std::vector<vyo_explorer::window::MonitorInfo>>& monitors);

}  // namespace vyo_explorer::mcp::window

namespace vyo_explorer::mcp::layout {

// Appends a tree's panels to `open` and each leaf's front panel to `active`, first children first.
void walk(const vyo_explorer::layout::LayoutNode& node, std::vector<dock::Tab>& open, std::vector<dock::Tab>& active);
Json panels(const std::vector<dock::Tab>& open, const std::vector<dock::Tab>& active);

// The document of the current window and arrangement, as the Panels menu saves it.
vyo_explorer::layout::WindowLayout current_document(const Agent& agent);

Json reply(Agent& agent);
Json get_window_layout(Agent& agent);
std::expected<Json, ToolError> set_window_layout(Agent& agent, const Json& document);

}  // namespace vyo_explorer::mcp::layout
