#pragma once

// set_view: the agent moves the 3-D viewport's camera, at once or through the viewer's own ease. Every
// value is checked before the camera changes; a call that passes writes one View row and answers with
// the view document of the camera as the call leaves it. Window thread only.

#include <expected>
#include <string>

#include "vyo_explorer/mcp/command/command.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/viewer_3d/viewer_3d.hpp"

namespace vyo_explorer::mcp::view {

// {"view": the view document}, or the refusal. A running ease is stopped first, refused or not.
std::expected<Json, ToolError> set_view(state::AppState& app, viewer_3d::Viewer3D& viewer, const ViewCommand& view,
                                        bool animate);

// The shortest decimal that reads back to `value`, without an exponent or a trailing ".0".
std::string plain_decimal(double value);

}  // namespace vyo_explorer::mcp::view
