#pragma once

// The tools that read and move the Image Detail panel's view of a photograph.

#include <optional>
#include <variant>

#include "vyo_explorer/mcp/command/command.hpp"
#include "vyo_explorer/mcp/outcome.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::mcp::display {

// The seven keys of a drawn view, every value null without a record.
Json view_document(const state::AppState& app, const std::optional<state::DrawnImageView>& record);
// {"image_detail_view": the document of the last drawn view}.
Json get_view(const state::AppState& app);
// Selects the photograph, leaves the look standing for the panel, and answers now when the panel's last
// draw can tell the result, else on a later frame.
Outcome set_view(state::AppState& app, const ImageDetailViewRequest& request);
// A waiting answer after a frame: the drawn view once the panel drew the photograph, a refusal after
// 500 ms, or none to keep waiting.
std::optional<ToolResult> pending_view_reply(const state::AppState& app, const deferred::ImageDetailView& waiting);

}  // namespace vyo_explorer::mcp::display
