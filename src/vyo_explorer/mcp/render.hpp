#pragma once

// The JSON documents through which the agent sees what the viewer holds. Each builder is a pure
// function of what it is handed; a reference that has gone becomes null where it was needed.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "orvane_core/camera/oriented_patch.hpp"
#include "vyo_explorer/mcp/command/command.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/viewer_3d/viewer_3d.hpp"
#include "vyo_explorer/window/window_host.hpp"

namespace vyo_explorer::mcp::render {

// The index-files block of one node, handed in by the bench tools.
using IndexFilesOf = std::function<Json(const state::AppState&, scene::ReconId)>;

// get_scene's reply, with the window as last seen (null without it). Without `index_files` every node
// carries an empty block.
Json scene(const state::AppState& app, const viewer_3d::Viewer3D& viewer,
           const std::optional<vyo_explorer::window::WindowObservation>& window = std::nullopt,
           const IndexFilesOf& index_files = {});
Json reconstruction(const scene::SceneNode& node, std::optional<scene::ReconId> solo, Json index_files);
Json selection(const state::AppState& app);
Json selection_reply(const state::AppState& app);
Json view(const state::AppState& app, const viewer_3d::Viewer3D& viewer);
// Null without a patch.
Json placement(const std::optional<orvane_core::camera::oriented_patch::OrientedPatch>& patch);
// `index` must be below the table's length.
Json camera_image_row(std::span<const orvane_core::reconstruction::ZuvoImage> images, std::uint32_t index,
                      std::uint64_t observations);
Json point(const std::array<double, 3>& v);
// A number, or null when it is not finite.
Json finite_or_null(double v);
// "mean", "median" and "p95" of the finite errors; null when none is finite.
Json error_stats(std::span<const double> errors);
// The lens: its model, size and every parameter by name.
Json camera_intrinsics(const orvane_core::camera::intrinsics::CameraIntrinsics& camera);
Json vector(const std::array<double, 3>& v);

// The newest entry that is not a successful read, worded for the status line; nothing when none.
std::optional<std::string> status_message(const action_log::ActionLog& log);

}  // namespace vyo_explorer::mcp::render
