#pragma once

// Applying a frame's agent calls on the window thread, as the actor "mcp".

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vyo_explorer/mcp/outcome.hpp"

namespace vyo_explorer::mcp {

struct Applied {
  std::vector<Outcome> outcomes;  // one per command, in order
  // Reconstructions whose versions the calls changed, in the order found; duplicates allowed.
  std::vector<std::uint32_t> touched;
};

Applied apply_as_agent(Agent& agent, std::span<const Command> commands);
Outcome apply_with_window(Agent& agent, const Command& command);

enum class Purpose : std::uint8_t { Photograph, List, PointAt };
// Nothing when the panel is open and in front; the refusal otherwise.
std::optional<ToolError> drawn_panel(const state::AppState& app, dock::Tab tab, Purpose purpose);

// The answer of an undo, redo or version jump; a successful one re-snaps a look-through view.
Outcome moved_cursor(ViewportView& viewport, const std::expected<Json, ToolError>& result);

// Whether an entry after `revision` is marked failed.
bool recorded_a_failure(const state::AppState& app, std::uint64_t revision);

// Whether the window was last seen minimized; a window never seen is not.
bool minimized(const Agent& agent);

}  // namespace vyo_explorer::mcp
