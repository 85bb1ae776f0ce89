#pragma once

// The reading, viewer-state and Image Detail display tools, applied on the window thread.

#include <optional>

#include "vyo_explorer/mcp/outcome.hpp"

namespace vyo_explorer::mcp {

// The answer of one of these tools; nothing for any other command.
std::optional<Outcome> apply_viewer_state_tool(Agent& agent, const Command& command);

}  // namespace vyo_explorer::mcp
