#pragma once

// The editing tools whose work runs as the viewer's background operation: each starts it and answers
// later through the pending background reply. And the request to stop the running operation.

#include "vyo_explorer/mcp/edit_reply.hpp"

namespace vyo_explorer::mcp::edit {

// The per-camera (focal, distortion) releases of a call: every camera takes the call's defaults, then
// each entry of cameras its own; an index out of range or named twice is refused.
std::expected<std::vector<orvane_core::edit::bundle_adjust::CameraRelease>, ToolError> release_table(
    const commands::BundleAdjust& call, std::size_t cameras, std::string_view label);

Outcome start(state::AppState& app, const commands::BundleAdjust& call);
Outcome start(state::AppState& app, const commands::RetriangulateAllPoints& call);
Outcome start(state::AppState& app, const commands::PruneCoveredObservations& call);
Outcome start(state::AppState& app, const commands::ConvertToEmbeddedPatches& call);
Outcome start(state::AppState& app, const commands::AddCameraImageToTracks& call);

// "cancelling", "operation_id", "reconstruction_label"; or "Nothing is running in the background.", or
// the refusal of an operation that never asks whether it should stop.
Reply cancel_background_task(state::AppState& app);

}  // namespace vyo_explorer::mcp::edit
