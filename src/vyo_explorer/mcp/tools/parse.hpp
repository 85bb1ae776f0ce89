#pragma once

// The tool parser: one MCP tool call (its name and JSON arguments) becomes a command for the window
// thread or a refusal sentence. It decides form only and never looks at the scene.

#include <optional>
#include <string_view>

#include "vyo_explorer/mcp/command/command.hpp"
#include "vyo_explorer/mcp/tools/args.hpp"

namespace vyo_explorer::mcp::tools {

// `arguments` may be null: a call without an arguments object reads as one with {}.
Got<Command> parse(std::string_view tool, const Json* arguments);
// The process-wide empty object that stands in for missing arguments.
const Json& empty_arguments();

// Readers of argument groups whose forms exclude one another.
Got<Seed> parse_seed(const Args& args);
Got<std::optional<ViewpointSel>> pixel_viewpoint(const Args& args);
Got<ResizeTarget> resize_target(const Args& args);
Got<TranslateTarget> translate_target(const Args& args);
Got<input::PointerTarget> pointer_target(const Args& args);
Got<commands::SetView> parse_set_view(const Args& args);
Got<Placement> parse_placement(const Args& args, std::optional<double> fov_short_axis_deg);

// Readers whose full rules belong to the Image Detail tools; until they land these check the
// argument names only and carry an unchanged record.
namespace display {
Got<ImageDetailDisplayChange> parse_change(const Args& args);
Got<ImageDetailViewRequest> parse_view(const Args& args);
}  // namespace display

}  // namespace vyo_explorer::mcp::tools
