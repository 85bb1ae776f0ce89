#pragma once

// The editing tools that answer in the frame of their call: point and camera-image edits, the camera
// model switch, the display transform, and saving. Each resolves what the call names, runs one model
// operation and answers with the edit reply (saving with a document of its own).

#include "vyo_explorer/mcp/edit_reply.hpp"

namespace vyo_explorer::mcp::edit {

Reply handle(state::AppState& app, const commands::DeletePoint& call);
Reply handle(state::AppState& app, const commands::RetriangulatePoint& call);
Reply handle(state::AppState& app, const commands::DeleteCameraImage& call);
// The rotation is normalised first; a pose that is not finite is refused.
Reply handle(state::AppState& app, const commands::MoveCameraImage& call);
Reply handle(state::AppState& app, const commands::ResectCameraImage& call);
// The edit reply plus "fit", what the refit measured.
Reply handle(state::AppState& app, const commands::SwitchCameraModel& call);
Reply handle(state::AppState& app, const commands::SetReconstructionTransform& call);
Reply handle(state::AppState& app, const commands::SetReconstructionTransformFromPatch& call);
Reply handle(state::AppState& app, const commands::BakeReconstructionTransform& call);
// "path", "reconstruction_label" and "serial" after the save; a minimal copy adds "minimal".
Reply handle(state::AppState& app, const commands::SaveReconstruction& call);

// The "fit" object of a camera-model switch.
Json fit_document(const state::edits::switch_camera_model::CameraSwitch& change);

}  // namespace vyo_explorer::mcp::edit
