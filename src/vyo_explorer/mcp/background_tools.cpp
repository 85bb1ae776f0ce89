/*
 * Turns each background editing call into a started operation, or into an immediate refusal. Every
 * start overload first resolves the call's reconstruction label to a node, gathers whatever else
 * the operation needs, then calls the matching start method on app and passes its result to
 * started_background, which forms the outcome. An error on the way returns before that start
 * method is reached. Cancelling works on the one task held in app.background_task.
 */
#include "vyo_explorer/mcp/background_tools.hpp"

#include <fmt/format.h>

#include "vyo_explorer/mcp/resolve.hpp"

namespace vyo_explorer::mcp::edit {

namespace {

namespace ba = orvane_core::edit::bundle_adjust;

// Wraps the error as a ToolResult, so a call that fails before its start method is reached is
// answered at once and leaves no reply pending.
Outcome refused_start(const ToolError& error) { return ToolResult(std::unexpected(error)); }

}  // namespace

// With 3 cameras, call defaults of focal true and distortion false, and one entry for index 1 that
// sets only distortion to true, the table is (true, false), (true, true), (true, false).
std::expected<std::vector<ba::CameraRelease>, ToolError> release_table(const commands::BundleAdjust& call,
                                                                      std::size_t cameras, std::string_view label) {
  std::vector<ba::CameraRelease> table(cameras, ba::CameraRelease{call.release_focal, call.release_distortion});
  std::vector<bool> named(cameras, false);
  for (const CameraReleaseOverride& entry : call.cameras) {
    const std::size_t i = entry.camera_intrinsics_index;
    // This must come before named[i] and table[i], which do no bounds check of their own. With no
    // cameras, any entry is refused.
    if (i >= cameras) {
      return std::unexpected(ToolError(fmt::format(
          "bundle_adjust names camera_intrinsics_index {} in cameras, and {} has {} camera(s).", i, label, cameras)));
    }
    // The separate flags are needed because an entry may repeat the defaults, so the table alone
    // can't show that a camera was already named.
    if (named[i]) {
      return std::unexpected(
          ToolError(fmt::format("bundle_adjust names camera_intrinsics_index {} twice in cameras.", i)));
    }
    named[i] = true;
    table[i] = ba::CameraRelease{entry.release_focal.value_or(call.release_focal),
                                 entry.release_distortion.value_or(call.release_distortion)};
  }
  return table;
}

Outcome start(state::AppState& app, const commands::BundleAdjust& call) {
  const auto node = resolve_reconstruction(app, call.reconstruction_label);
  if (!node) return refused_start(node.error());
  // The camera count and label for the table are read through n before the operation starts; the
  // start call itself gets only the id.
  const scene::SceneNode& n = *app.node(state::ReconId{*node});
  auto table = release_table(call, n.recon().image_table.cameras.size(), n.label);
  if (!table) return refused_start(table.error());
  ba::BundleAdjustOptions options;
  options.releases = std::move(*table);
  options.free_points_cross = call.free_points_cross;
  return started_background(app, app.start_bundle_adjust(state::ReconId{*node}, std::move(options)), *node);
}

Outcome start(state::AppState& app, const commands::RetriangulateAllPoints& call) {
  const auto node = resolve_reconstruction(app, call.reconstruction_label);
  if (!node) return refused_start(node.error());
  return started_background(app, app.start_retriangulate_all_points(state::ReconId{*node}), *node);
}

Outcome start(state::AppState& app, const commands::PruneCoveredObservations& call) {
  const auto node = resolve_reconstruction(app, call.reconstruction_label);
  if (!node) return refused_start(node.error());
  return started_background(app, app.start_prune_covered_observations(state::ReconId{*node}, call.options), *node);
}

Outcome start(state::AppState& app, const commands::ConvertToEmbeddedPatches& call) {
  const auto node = resolve_reconstruction(app, call.reconstruction_label);
  if (!node) return refused_start(node.error());
  return started_background(app, app.start_convert_to_embedded_patches(state::ReconId{*node}), *node);
}

Outcome start(state::AppState& app, const commands::AddCameraImageToTracks& call) {
  const auto node = resolve_reconstruction(app, call.reconstruction_label);
  if (!node) return refused_start(node.error());
  // The image is looked up within the node just resolved, so the order of these two steps matters.
  const auto image = resolve_camera_image(app, *node, call.camera_image);
  if (!image) return refused_start(image.error());
  return started_background(app, app.start_add_image_to_tracks(state::ReconId{*node}, image->second), *node);
}

Reply cancel_background_task(state::AppState& app) {
  if (!app.background_task) return std::unexpected(ToolError("Nothing is running in the background."));
  background::BackgroundTask& task = *app.background_task;
  if (!task.operation.cancellable) return std::unexpected(ToolError(background::cancel_refusal(task.operation)));
  // The reply is filled from the task before the request is made, and dropped if request_cancel
  // refuses. Success says that a stop was requested; this function doesn't wait for the operation
  // to end.
  Json out = Json::object();
  auto& o = out.as_object();
  o["cancelling"] = Json(std::string(task.operation.name));
  o["operation_id"] = Json(task.serial);
  o["reconstruction_label"] = Json(task.label);
  if (auto refused = task.request_cancel()) return std::unexpected(ToolError(*refused));
  return out;
}

}  // namespace vyo_explorer::mcp::edit
