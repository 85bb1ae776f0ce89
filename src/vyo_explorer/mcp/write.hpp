#pragma once

// The agent's viewer-state tools: open and close, the selection, a node's display and the solo. None
// pushes a version; every change writes its own Action Log row.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vyo_explorer/mcp/command/command.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::mcp::write {

using Reply = std::expected<Json, ToolError>;

// Whether a node was opened from `path`, comparing the paths component by component.
bool already_open(const state::AppState& app, const std::filesystem::path& path);
// Starts the open of one path as given; the refusal of the start, or whether the file was open already.
std::expected<bool, ToolError> start_open(state::AppState& app, const std::string& path);
// The late reply of a landed open: the node's document with "already_open".
Reply opened_reply(const state::AppState& app, bool landed, scene::ReconId node, bool already_open);

// Closing a node with unsaved changes names it under "discarded_changes" and in its row.
Reply close_reconstruction(state::AppState& app, const CloseTarget& target);
Reply select_reconstruction(state::AppState& app, const std::string& label);
Reply select_camera_image(state::AppState& app, const std::optional<std::string>& label, const CameraImageSel& image);
Reply select_camera_intrinsics(state::AppState& app, const std::optional<std::string>& label, std::size_t index);
Reply select_point(state::AppState& app, const PointQuery& query);
Reply clear_selection(state::AppState& app, SelectionScope scope);
// The tint resolves first (ASCII case ignored); a name off the palette refuses the whole call.
Reply set_reconstruction_display(state::AppState& app, const std::string& label, const DisplayChange& change);
Reply set_solo(state::AppState& app, const std::optional<std::string>& label);

}  // namespace vyo_explorer::mcp::write
