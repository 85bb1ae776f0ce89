/*
 * Carries out tool calls that edit or save one reconstruction held in the shared AppState. Each
 * handler resolves the call's label first, along with the point or image where one is named, and
 * returns the resolver's error unchanged if that fails. The edit handlers then pass edited a
 * closure that performs the state operation, and edited supplies the reply. Saving bypasses
 * edited: it calls the state directly and builds its own JSON. Argument checks come before the
 * state is touched, so a refused argument leaves the reconstruction as it was.
 */
#include "vyo_explorer/mcp/edit_tools.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "orvane_core/reconstruction/minimal.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "vyo_explorer/mcp/resolve.hpp"

namespace vyo_explorer::mcp::edit {

namespace {

namespace geo = orvane_core_base::geometry;
namespace scm = state::edits::switch_camera_model;

// The result converts to any std::expected whose error type is ToolError, so a handler can return
// it directly as its Reply.
std::unexpected<ToolError> edit_refusal(std::string sentence) { return std::unexpected(ToolError(sentence)); }

// JSON has no notation for NaN or infinity, so both are written as null.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
// An absent value and a non-finite one both come out as null; a reader of the reply cannot tell
// them apart.
Json number_or_null(const std::optional<double>& v) { return v ? number_or_null(*v) : Json(nullptr); }

template <std::size_t N>
bool all_finite(const std::array<double, N>& values) {
  for (const double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// The similarity with the rotation normalised by its largest component first, so that a tiny but
// non-zero quaternion keeps its direction; nothing when any part is not finite or the rotation has no
// length.
std::optional<geo::Se3Transform> similarity(const Quaternion& wxyz, const Vector3& translation, double scale) {
  // The scale is only tested for being finite. Zero and negative scales pass, so a caller that
  // takes the scale from outside has to check its sign as well.
  if (!all_finite(wxyz) || !all_finite(translation) || !std::isfinite(scale)) return std::nullopt;
  // The comparison is exact on purpose of the rule above: 1e-200 in one component still counts as
  // a direction, while four zeros, negative zeros included, do not.
  if (wxyz[0] == 0.0 && wxyz[1] == 0.0 && wxyz[2] == 0.0 && wxyz[3] == 0.0) return std::nullopt;
  const geo::RotQuaternion q = geo::RotQuaternion::from_wxyz_array(wxyz);
  // The normalised result is tested too, so finite input that still yields NaN or infinity is
  // refused instead of reaching a node.
  if (!all_finite(q.to_wxyz_array())) return std::nullopt;
  return geo::Se3Transform{q, {translation[0], translation[1], translation[2]}, scale};
}

// The labelled node and the point the call names in it.
std::expected<std::pair<std::uint32_t, std::uint32_t>, ToolError> labelled_point(const state::AppState& app,
                                                                                 const std::string& label,
                                                                                 const PointQuery& point) {
  const auto node = resolve_reconstruction(app, label);
  if (!node) return std::unexpected(node.error());
  // The pair holds the node first and the point second. Both are plain 32-bit integers, so a
  // swapped order would compile and edit the wrong thing.
  return resolve_point_in(app, *node, point);
}

// Image counterpart of labelled_point, with the same order in the pair: node, then image.
std::expected<std::pair<std::uint32_t, std::uint32_t>, ToolError> labelled_image(const state::AppState& app,
                                                                                 const std::string& label,
                                                                                 const CameraImageSel& image) {
  const auto node = resolve_reconstruction(app, label);
  if (!node) return std::unexpected(node.error());
  return resolve_camera_image(app, *node, image);
}

// The loaded node other than `id` whose file `target` is, if any.
const scene::SceneNode* owner_of_file(const state::AppState& app, state::ReconId id,
                                      const std::filesystem::path& target) {
  for (const scene::SceneNode& other : app.nodes) {
    // Skipping the node itself means that a target equal to its own file finds no owner here. A
    // node without a path has no file to protect.
    if (other.id == id || !other.path) continue;
    const auto [a, b] = orvane_core::reconstruction::comparable(*other.path, target);
    // The pointer refers to the element in app.nodes, so use it before anything changes that list.
    if (a == b) return &other;
  }
  return nullptr;
}

}  // namespace

Reply handle(state::AppState& app, const commands::DeletePoint& call) {
  const auto at = labelled_point(app, call.reconstruction_label, call.point);
  if (!at) return std::unexpected(at.error());
  const auto [node, point] = *at;
  return edited(app, node, [&](state::AppState& s) { return s.delete_point(state::ReconId{node}, point); });
}

Reply handle(state::AppState& app, const commands::RetriangulatePoint& call) {
  const auto at = labelled_point(app, call.reconstruction_label, call.point);
  if (!at) return std::unexpected(at.error());
  const auto [node, point] = *at;
  return edited(app, node, [&](state::AppState& s) { return s.retriangulate_point(state::ReconId{node}, point); });
}

Reply handle(state::AppState& app, const commands::DeleteCameraImage& call) {
  const auto at = labelled_image(app, call.reconstruction_label, call.camera_image);
  if (!at) return std::unexpected(at.error());
  const auto [node, image] = *at;
  return edited(app, node, [&](state::AppState& s) { return s.delete_image(state::ReconId{node}, image); });
}

Reply handle(state::AppState& app, const commands::MoveCameraImage& call) {
  const auto at = labelled_image(app, call.reconstruction_label, call.camera_image);
  if (!at) return std::unexpected(at.error());
  const auto [node, image] = *at;
  // A camera pose is rigid, so the scale is fixed at 1. The pose is checked after the label and
  // image, so a call wrong in both respects reports the lookup error.
  const auto pose = similarity(call.quaternion_wxyz, call.translation, 1.0);
  if (!pose) {
    return edit_refusal(
        "move_camera_image needs a finite world_from_camera pose: quaternion_wxyz with some length and a finite "
        "translation.");
  }
  return edited(app, node, [&](state::AppState& s) { return s.move_camera(state::ReconId{node}, image, *pose); });
}

Reply handle(state::AppState& app, const commands::ResectCameraImage& call) {
  const auto at = labelled_image(app, call.reconstruction_label, call.camera_image);
  if (!at) return std::unexpected(at.error());
  const auto [node, image] = *at;
  return edited(app, node, [&](state::AppState& s) { return s.resect_image(state::ReconId{node}, image); });
}

Json fit_document(const scm::CameraSwitch& change) {
  Json out = Json::object();
  auto& o = out.as_object();
  const auto& fit = change.fit;
  o["camera_intrinsics_index"] = Json(static_cast<std::uint64_t>(change.camera));
  o["camera_model_after"] = Json(std::string(change.target.model.name()));
  o["camera_model_before"] = Json(std::string(change.source.model.name()));
  // The maximum and RMS errors come from the fit, whereas the two medians come from the
  // observations before and after the switch.
  o["max_px"] = number_or_null(fit.max_px);
  o["median_error_after_px"] = number_or_null(change.observations.after.median_px);
  o["median_error_before_px"] = number_or_null(change.observations.before.median_px);
  Json monotone = Json::object();
  // This reference points into monotone, so every write through it must come before monotone is
  // moved into the outer object.
  auto& m = monotone.as_object();
  m["active"] = Json(fit.monotone_constraint.active);
  m["active_angles"] = Json(static_cast<std::uint64_t>(fit.monotone_constraint.active_angles));
  // The key is present either way: a two-element array when there is a range, null when there is
  // none. Each bound can also be null by itself if it is not finite.
  if (const auto& range = fit.monotone_constraint.range_deg) {
    Json pair = Json::array();
    pair.as_array().push_back(number_or_null(range->first));
    pair.as_array().push_back(number_or_null(range->second));
    m["range_deg"] = std::move(pair);
  } else {
    m["range_deg"] = Json(nullptr);
  }
  o["monotone_constraint"] = std::move(monotone);
  o["observations"] = Json(static_cast<std::uint64_t>(change.observations.observations));
  o["rms_px"] = number_or_null(fit.rms_px);
  o["spline_domain_deg"] = number_or_null(fit.spline_domain_deg);
  o["theta_fit_deg"] = number_or_null(fit.theta_fit_deg);
  o["theta_fit_source"] =
      Json(std::string(orvane_core::camera::refit_intrinsics::theta_fit_source_name(fit.theta_fit_source)));
  return out;
}

Reply handle(state::AppState& app, const commands::SwitchCameraModel& call) {
  const auto node = resolve_reconstruction(app, call.reconstruction_label);
  if (!node) return std::unexpected(node.error());
  const state::ReconId id{*node};
  const SwitchCameraModelRequest& asked = call.request;
  // An index past 32 bits names no camera; it must not wrap onto one that exists.
  if (asked.camera > std::numeric_limits<std::uint32_t>::max()) {
    const scene::SceneNode& n = *app.node(id);
    return edit_refusal(fmt::format("Switch camera model of {} refused: camera {} does not exist; the reconstruction "
                                    "has {} camera(s)",
                                    n.label, asked.camera, n.recon().image_table.cameras.size()));
  }
  // Without the check above, 4294967296 would become 0 in this cast and select the first camera.
  // An index that fits in 32 bits but exceeds the camera count is not caught here; it goes on to
  // switch_camera_model.
  const scm::SwitchCameraModelRequest request{.camera = static_cast<std::uint32_t>(asked.camera),
                                              .camera_model = asked.camera_model,
                                              .coeff_count = asked.coeff_count,
                                              .spline_domain_deg = asked.spline_domain_deg,
                                              .theta_fit_deg = asked.theta_fit_deg};
  // The closure's return value can only carry a refusal, so the record of a successful switch
  // leaves through this captured variable.
  std::optional<scm::CameraSwitch> change;
  // The return type is spelled out because the branches return a string and nullopt, from which no
  // common type can be deduced. An empty optional means success.
  auto out = edited(app, *node, [&](state::AppState& s) -> std::optional<std::string> {
    auto done = s.switch_camera_model(id, request);
    if (!done) return std::move(done.error());
    change = std::move(*done);
    return std::nullopt;
  });
  // Both tests are needed: out may hold an error, which has no object to extend, and change is set
  // only once the switch has succeeded.
  if (out && change) out->as_object()["fit"] = fit_document(*change);
  return out;
}

Reply handle(state::AppState& app, const commands::SetReconstructionTransform& call) {
  const auto node = resolve_reconstruction(app, call.reconstruction_label);
  if (!node) return std::unexpected(node.error());
  const auto transform = similarity(call.rotation_wxyz, call.translation, call.scale);
  // This adds the sign check that similarity leaves out: a scale of 0 or -1 is finite and gets
  // through there, but is refused here.
  if (!transform || !(call.scale > 0.0)) {
    return edit_refusal(
        "set_reconstruction_transform needs a finite transform: rotation_wxyz with some length, a finite "
        "translation and a positive scale.");
  }
  return edited(app, *node,
                [&](state::AppState& s) { return s.set_node_transform(state::ReconId{*node}, *transform); });
}

Reply handle(state::AppState& app, const commands::SetReconstructionTransformFromPatch& call) {
  const auto node = resolve_reconstruction(app, call.reconstruction_label);
  if (!node) return std::unexpected(node.error());
  // Only the mode is taken from the call; the choice of patch is left to reframe_on_patch.
  return edited(app, *node, [&](state::AppState& s) { return s.reframe_on_patch(state::ReconId{*node}, call.mode); });
}

Reply handle(state::AppState& app, const commands::BakeReconstructionTransform& call) {
  const auto node = resolve_reconstruction(app, call.reconstruction_label);
  if (!node) return std::unexpected(node.error());
  return edited(app, *node, [&](state::AppState& s) { return s.bake_node_transform(state::ReconId{*node}); });
}

Reply handle(state::AppState& app, const commands::SaveReconstruction& call) {
  const auto node = resolve_reconstruction(app, call.reconstruction_label);
  if (!node) return std::unexpected(node.error());
  const state::ReconId id{*node};
  // Tested before the routes split, because save_node takes no workspace path and would otherwise
  // drop the caller's value silently.
  if (call.workspace_path && !call.path) {
    return edit_refusal(
        "A workspace path only means something for a file written elsewhere; pass path with workspace_path.");
  }
  if (call.minimal) {
    if (!call.path) return edit_refusal("A minimal copy is written to a path of its own; pass path with minimal: true.");
    const std::filesystem::path target(*call.path);
    // A copy over another node's file would leave that node believing its file holds what it shows.
    if (const scene::SceneNode* other = owner_of_file(app, id, target)) {
      return edit_refusal("A minimal copy of " + app.node(id)->label + " cannot replace the file " + other->label +
                          " came from; choose another path.");
    }
    if (auto refused = app.save_minimal_copy(id, target, call.workspace_path)) return edit_refusal(*refused);
    // The node is looked up afresh after the write instead of keeping a pointer across it, and a
    // null result is reported as an error even though the copy was written.
    const scene::SceneNode* n = app.node(id);
    if (n == nullptr) return edit_refusal(std::string(NO_LONGER_LOADED));
    Json out = Json::object();
    auto& o = out.as_object();
    o["minimal"] = Json(true);
    o["path"] = Json(target.string());
    o["reconstruction_label"] = Json(n->label);
    // A minimal copy reports the serial of the current version, while an ordinary save below
    // reports the one recorded in history.saved.
    o["serial"] = Json(n->history.current_version().serial.text());
    return out;
  }
  // A save-as re-points the node at the new file, which write_node refuses when another node came from it.
  const auto refused = call.path ? app.write_node(id, std::filesystem::path(*call.path), true, call.workspace_path)
                                 : app.save_node(id);
  if (refused) return edit_refusal(*refused);
  const scene::SceneNode* n = app.node(id);
  if (n == nullptr) return edit_refusal(std::string(NO_LONGER_LOADED));
  Json out = Json::object();
  auto& o = out.as_object();
  // Read back from the node after the write, so a save-as reports the path the node now holds and
  // not the text of the call.
  o["path"] = n->path ? Json(n->path->string()) : Json(nullptr);
  o["reconstruction_label"] = Json(n->label);
  o["serial"] = Json(n->history.saved.text());
  return out;
}

}  // namespace vyo_explorer::mcp::edit
