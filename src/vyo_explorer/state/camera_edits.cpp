// Moving a camera: the core move with the viewer's refusals, version label and Action Log row.

#include "vyo_explorer/state/camera_edits.hpp"

#include <fmt/format.h>

#include "orvane_core/edit/move_camera/move_camera.hpp"
#include "orvane_core/reconstruction/edited/row_map.hpp"
#include "orvane_core_base/numeric/readable.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/deletes.hpp"
#include "vyo_explorer/state/edits.hpp"
#include "vyo_explorer/state/timed_edit.hpp"
#include "vyo_explorer/viewport_camera/camera_lock.hpp"

namespace vyo_explorer::resect {

std::string basename(std::string_view name) { return std::string(camera_lock::short_name(name)); }

std::string failure_message(std::string_view base_name, std::string_view label, std::string_view reason) {
  return fmt::format("Resect {} in {} refused: {}", base_name, label, reason);
}

}  // namespace vyo_explorer::resect

namespace vyo_explorer::state {

namespace rc = orvane_core::reconstruction;
namespace mc = orvane_core::edit::move_camera;
using orvane_core_base::geometry::Se3Transform;
using orvane_core_base::readable::Readable;

namespace {

// The distance is given in scene units when the report has them, otherwise as a bare number
// without a unit. The count of re-solved points appears only above zero. Residuals are left out,
// because they belong to the log row and not to the version's name.
std::string move_camera_label(std::string_view base_name, std::string_view node_label,
                              const mc::MoveCameraReport& report) {
  const std::string distance = report.translation_scene
                                   ? Readable{*report.translation_scene}.to_string(3) + " scene units"
                                   : Readable{report.translation}.to_string(4);
  std::string label =
      fmt::format("Moved camera {} ({}): {:.2f} deg, {}", base_name, node_label, report.rotation_deg, distance);
  if (report.retriangulated > 0) label += fmt::format(", {} points re-solved", report.retriangulated);
  return label;
}

}  // namespace

camera_lock::LockHost lock_host(AppState& app) {
  camera_lock::LockHost host;
  // Looks the node up anew on each call. The result points into the node's current version, so ask
  // again after an edit instead of keeping it.
  host.find_node = [&app](std::uint32_t id) -> std::optional<camera_lock::LockNode> {
    const SceneNode* n = app.node(ReconId{id});
    if (n == nullptr) return std::nullopt;
    return camera_lock::LockNode{id, n->label, &n->recon(), &n->edited(), n->history.current_version().transform};
  };
  host.move_camera = [&app](std::uint32_t node, std::uint32_t image, const Se3Transform& pose) {
    return app.move_camera(ReconId{node}, image, pose);
  };
  host.record = [&app](const camera_lock::LockRow& row) {
    // Every row kind other than `Edit` is logged as a view action.
    const action_log::Kind kind =
        row.kind == camera_lock::LockRow::Kind::Edit ? action_log::Kind::Edit : action_log::Kind::View;
    if (row.failed)
      app.action_log.fail(kind, row.text);
    else
      app.action_log.record(kind, row.text);
  };
  return host;
}

// Returns nothing on success and the refusal sentence otherwise. All steps that can refuse run
// before the version is pushed, so a refused move leaves the history as it was.
std::optional<std::string> AppState::move_camera(ReconId id, std::uint32_t image, const Se3Transform& world_from_camera) {
  TimedEdit timed(action_log);
  // Every refusal is logged here, once; callers only pass the sentence on.
  const auto refuse = [&](std::string sentence) {
    action_log.fail(action_log::Kind::Edit, sentence);
    return std::optional<std::string>(std::move(sentence));
  };
  // Refuses a node that is no longer loaded or is busy with a background task. The sentence is
  // passed on as it is, since there is no image name to add yet.
  auto at = editable_node_index(id);
  if (!at) return refuse(at.error());
  SceneNode& n = nodes[*at];
  const std::string label = n.label;
  const rc::EditedReconstruction& edited = n.edited();
  // Must precede the name lookup below, which indexes the image table directly.
  if (image >= edited.base().image_count()) return refuse("That image is no longer in the reconstruction.");
  const std::string base_name = resect::basename(edited.base().image_table.images[image].name);
  const auto cannot = [&](std::string_view why) { return fmt::format("Cannot move {} ({}): {}", base_name, label, why); };

  // Filled only when the node has overlay edits. `source` then refers into it, otherwise into the
  // version's own base, which saves a copy.
  std::optional<std::pair<rc::ZuvoReconstruction, rc::RowMap>> materialised;
  if (has_overlay_edits(edited)) {
    auto phase = timed.phase("materialise");
    materialised = rc::materialize(edited);
  }
  const rc::ZuvoReconstruction& source = materialised ? materialised->first : edited.base();

  std::optional<std::pair<rc::ZuvoReconstruction, mc::MoveCameraReport>> moved;
  {
    auto phase = timed.phase("move camera");
    // Only rotation and translation go on to the core move; the scale of the incoming transform is
    // dropped.
    const orvane_core_base::geometry::RigidTransform pose{world_from_camera.rotation, world_from_camera.translation};
    auto done = mc::move_camera(source, image, pose);
    if (!done) return refuse(cannot(done.error().message()));
    moved = std::move(*done);
  }
  std::optional<rc::RowMap> rows;
  {
    auto phase = timed.phase("row map");
    // Relates the rows of the value before the move to those after it. It needs both values
    // intact, so it runs before either is moved away or released.
    auto scanned = rc::RowMap::by_scan(source, moved->first, std::nullopt);
    if (!scanned) return refuse(cannot(scanned.error().message()));
    rows = std::move(*scanned);
  }
  // The maps apply in order, first the materialising and then the move. After point 0 was deleted,
  // point 5 becomes row 4 in the first map, and the second map starts from that 4. Without overlay
  // edits the chain holds just the move's map.
  rc::PointMap::Chain chain;
  if (materialised) chain.maps.push_back(rc::PointMap{rc::PointMap::Rows{std::move(materialised->second)}});
  chain.maps.push_back(rc::PointMap{rc::PointMap::Rows{std::move(*rows)}});
  // Frees the folded copy before the push. `source` may refer into it, so it must not be used from
  // here on.
  materialised.reset();

  // Refers to the second half of the pair. Moving the first half into the new version below leaves
  // it intact, so the residuals can still be read afterwards.
  const mc::MoveCameraReport& report = moved->second;
  const std::string version_label = move_camera_label(base_name, label, report);
  document::VersionSerial serial;
  {
    auto phase = timed.phase("push version");
    auto base = std::make_shared<const rc::ZuvoReconstruction>(std::move(moved->first));
    serial = n.history.push_creating(rc::EditedReconstruction(std::move(base)), rc::PointMap{std::move(chain)},
                                     version_label, std::nullopt);
  }
  const auto before = edits::version_before(n.history, serial);
  // Has to follow the push, because the selection is carried over by the map of the new step.
  follow_selection_forward(id);
  std::string text = version_label;
  // Both residuals are needed for the clause; without inline keypoints the row ends after the
  // label. It is added to `text` only, as the version already has its label.
  if (report.residual_before_px && report.residual_after_px)
    text += fmt::format(", residual {:.1f} → {:.1f} px", report.residual_before_px->first,
                        report.residual_after_px->first);
  timed.record(action_log::Kind::Edit, action_log::version_step_text(text, before.value, serial.value));
  return std::nullopt;
}

}  // namespace vyo_explorer::state
