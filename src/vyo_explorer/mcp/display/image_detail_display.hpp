#pragma once

// What the Image Detail panel draws over its photograph, as the agent reads and changes it, and the
// Action Log's detailed-timing switch.

#include <span>
#include <string>

#include "vyo_explorer/mcp/command/command.hpp"
#include "vyo_explorer/mcp/display/display_schema.hpp"

namespace vyo_explorer::state {
class AppState;
}

namespace vyo_explorer::mcp::display {

// The values in order, each in its plain decimal form (10.0 prints as 10), joined by ", ".
std::string ladder(std::span<const float> values);
std::string ladder(std::span<const std::uint32_t> values);

// {"image_detail_display": {...}} from the settings as they are now.
Json document(const state::AppState& app);
// Applies the given fields, writes one row per setting that changed, and answers with the document.
Json set(state::AppState& app, const ImageDetailDisplayChange& change);
// {"timing_detail": {"enabled": enabled}}.
Json timing_detail(bool enabled);

}  // namespace vyo_explorer::mcp::display
