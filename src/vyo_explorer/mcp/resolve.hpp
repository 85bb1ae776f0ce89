#pragma once

// Scene names in agent calls turned into ids of the current scene, by exact comparison. Each refusal
// is one sentence the handler answers with; nothing here changes the scene.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "vyo_explorer/mcp/command/command.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::mcp {

// The loaded labels in scene order, each quoted with escapes, joined by ", ".
std::string loaded_list(const state::AppState& app);

// The labelled node, or the selection's without a label.
std::expected<std::uint32_t, ToolError> resolve_reconstruction(const state::AppState& app,
                                                               const std::optional<std::string>& label);
std::expected<std::pair<std::uint32_t, std::uint32_t>, ToolError> resolve_camera_image(const state::AppState& app,
                                                                                       std::uint32_t node,
                                                                                       const CameraImageSel& sel);
std::expected<std::pair<std::uint32_t, std::uint32_t>, ToolError> resolve_camera_intrinsics(
    const state::AppState& app, std::uint32_t node, std::size_t camera);
// A point in the selected reconstruction, or wherever its id leads.
std::expected<std::pair<std::uint32_t, std::uint32_t>, ToolError> resolve_point(const state::AppState& app,
                                                                                const PointQuery& query);
// A point of the named node; an id that leads elsewhere is refused.
std::expected<std::pair<std::uint32_t, std::uint32_t>, ToolError> resolve_point_in(const state::AppState& app,
                                                                                   std::uint32_t node,
                                                                                   const PointQuery& query);

}  // namespace vyo_explorer::mcp
