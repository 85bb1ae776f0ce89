// Deleting an image (a bulk edit that renumbers) and a point (an overlay edit that keeps indexes).

#include "vyo_explorer/state/deletes.hpp"

#include <fmt/format.h>

#include "orvane_core/reconstruction/edited/row_map.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edits.hpp"
#include "vyo_explorer/state/timed_edit.hpp"

namespace vyo_explorer::state {

namespace rc = orvane_core::reconstruction;

// Decides whether image deletion and baking must materialise first. With an empty overlay, base
// rows and edited indexes agree, so the edit can read the base directly and its point map needs no
// extra stage.
bool has_overlay_edits(const rc::EditedReconstruction& edited) {
  return !edited.deleted().empty() || !edited.overlay().points.empty();
}

// The result keeps the order of `rows`. With rows {0, 1, 3} and map {0, none, 1, 2}, row 0 stays
// 0, row 1 is dropped and row 3 becomes 2. A row past the end of the map is dropped too, instead
// of being read out of bounds.
std::vector<std::size_t> follow_bench_rows(const std::vector<std::size_t>& rows,
                                           const std::vector<std::optional<std::size_t>>& map) {
  std::vector<std::size_t> out;
  for (const std::size_t r : rows)
    if (r < map.size() && map[r]) out.push_back(*map[r]);
  return out;
}

// Returns nullopt on success and a sentence for the user on refusal. History and selections are
// touched only from push_pair onwards, so a refusal leaves both as they were.
std::optional<std::string> AppState::delete_image(ReconId id, std::uint32_t image) {
  auto at = editable_node_index(id);
  if (!at) return at.error();
  TimedEdit timed(action_log);
  SceneNode& n = nodes[*at];
  const rc::EditedReconstruction& edited = n.edited();
  const std::size_t count = edited.base().image_count();
  if (image >= count) return std::string("That image is no longer in the reconstruction.");
  if (count == 1) return n.label + " has only one image; deleting it would leave nothing.";
  // Copied now because the new version no longer contains this image, and the label is built
  // later.
  const std::string image_name = edited.base().image_table.images[image].name;

  std::optional<std::pair<rc::ZuvoReconstruction, rc::RowMap>> materialised;
  // The subset is taken from a plain reconstruction, so overlay edits must first be folded into
  // one or they would be lost.
  if (has_overlay_edits(edited)) {
    auto phase = timed.phase("materialise");
    materialised = rc::materialize(edited);
  }
  // May refer into `materialised`, which therefore has to outlive the subset and the row scan.
  const rc::ZuvoReconstruction& source = materialised ? materialised->first : edited.base();

  std::vector<std::uint32_t> kept;
  kept.reserve(count - 1);
  for (std::uint32_t i = 0; i < count; ++i)
    if (i != image) kept.push_back(i);
  std::optional<rc::ZuvoReconstruction> subset;
  {
    auto phase = timed.phase("subset");
    auto made = source.subset_by_image_indices(kept, true);
    if (!made) return "Cannot delete that image: " + made.error().message();
    subset = std::move(*made);
  }
  // Old to new image indexes, in step with the ascending `kept` list. Deleting image 2 of 4 gives
  // 0→0, 1→1, 2→none, 3→2.
  std::vector<std::optional<std::uint32_t>> image_map(count);
  for (std::uint32_t i = 0; i < count; ++i)
    if (i != image) image_map[i] = i < image ? i : i - 1;
  std::optional<rc::RowMap> rows;
  {
    auto phase = timed.phase("row map");
    auto scanned = rc::RowMap::by_scan(source, *subset, image_map);
    if (!scanned) return "Cannot delete that image: " + scanned.error().message();
    rows = std::move(*scanned);
  }
  // Stages apply in order: edited indexes to materialised rows, when there was an overlay, then
  // those rows to the subset's rows. Swapping them would look up indexes in the wrong numbering.
  rc::PointMap::Chain chain;
  if (materialised) chain.maps.push_back(rc::PointMap{rc::PointMap::Rows{std::move(materialised->second)}});
  chain.maps.push_back(rc::PointMap{rc::PointMap::Rows{std::move(*rows)}});
  materialised.reset();

  const auto& current = n.history.current_version();
  auto deletion = current.bench->delete_image(image);
  // An untouched bench keeps its shared pointer, so versions can share one bench.
  const bool bench_changed = !deletion.maps.empty() || !deletion.removed.empty();
  document::SharedBench bench =
      bench_changed ? std::make_shared<const orvane_core::bench::Bench>(deletion.bench) : current.bench;
  const std::string label = "Deleted image " + image_name + " from " + n.label + edits::bench_deletion_text(deletion);

  // Images after the deleted one shift down by one, so the selection is carried by name. The name
  // has to be read here, while the index still matches the old table.
  std::optional<std::string> selected_name;
  if (selected_image && selected_image->recon == id && selected_image->index < count)
    selected_name = edited.base().image_table.images[selected_image->index].name;

  document::VersionSerial serial;
  {
    auto phase = timed.phase("push version");
    auto base = std::make_shared<const rc::ZuvoReconstruction>(std::move(*subset));
    // Reconstruction and bench go into one version, so a single undo restores both.
    serial = n.history.push_pair(rc::EditedReconstruction(std::move(base)), bench, std::nullopt,
                                 rc::PointMap{std::move(chain)}, label, std::nullopt);
  }
  const auto before = edits::version_before(n.history, serial);
  follow_selection_forward(id);
  if (bench_observation_selection && bench_observation_selection->recon == id) {
    // No map for the item means there is nothing to renumber, and its selected rows stay as they
    // are.
    if (const auto* map = deletion.observation_map(bench_observation_selection->item)) {
      bench_observation_selection->observations = follow_bench_rows(bench_observation_selection->observations, *map);
      if (bench_observation_selection->observations.empty()) bench_observation_selection.reset();
    }
  }
  // Checked against the new bench, where an item that lost its last observation no longer has a
  // label.
  if (focused_item && focused_item->recon == id && !n.history.current_version().bench->label_of(focused_item->item))
    focused_item.reset();
  forget_images_of(id);
  // Hovers hold indexes from the old numbering, so they are cleared rather than carried over.
  if (hovered_point && hovered_point->first == id) hovered_point.reset();
  if (hovered_image && hovered_image->recon == id) hovered_image.reset();
  follow_image_selection(id, selected_name);
  timed.record(action_log::Kind::Edit, action_log::version_step_text(label, before.value, serial.value));
  return std::nullopt;
}

// Works on a copy of the edited state, so the version being left stays intact for undo and a
// refused delete changes nothing. The base is not rebuilt, hence no timed phases.
std::optional<std::string> AppState::delete_point(ReconId id, std::uint32_t point) {
  auto at = editable_node_index(id);
  if (!at) return at.error();
  SceneNode& n = nodes[*at];
  rc::EditedReconstruction edited = n.edited();
  if (auto done = edited.delete_point(point); !done) return "Cannot delete that point: " + done.error().message();
  const std::string label = fmt::format("Deleted point {} in {}", point, n.label);
  // The map names just the removed point: after deleting point 3, point 4 is still point 4.
  const auto serial = n.history.push_creating(std::move(edited), rc::PointMap{rc::PointMap::Removed{{point}}}, label,
                                              std::nullopt);
  const auto before = edits::version_before(n.history, serial);
  follow_selection_forward(id);
  action_log.record(action_log::Kind::Edit, action_log::version_step_text(label, before.value, serial.value));
  return std::nullopt;
}

}  // namespace vyo_explorer::state
