// Resecting one image as an edit, and the per-image menu record.

#include "vyo_explorer/state/resect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "orvane_core/reconstruction/edited/row_map.hpp"
#include "orvane_core/reconstruction/photograph_path.hpp"
#include "orvane_matches_format/matches_reader.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/deletes.hpp"
#include "vyo_explorer/state/edits.hpp"
#include "vyo_explorer/state/timed_edit.hpp"

namespace vyo_explorer::resect {

// Bearing counts are part of the track counts, so finite tracks are found by subtraction, and this
// holds only while the bearing count does not exceed its track count. The scene-scale translation,
// when present, replaces the plain one and is marked as such.
std::string outcome_summary(const orvane_core::geometry::resect_images::ResectImageReport& r) {
  const std::string translation =
      r.translation_scene ? fmt::format("{:.3f} (scene-scale)", *r.translation_scene) : fmt::format("{:.3f}", r.translation);
  return fmt::format(
      "{} pts ({} finite tracks, {} tracks at infinity, {} clusters), inliers {}/{} ({:.2f}; {} finite tracks, {} "
      "tracks at infinity, {} clusters), rotation {:.2f}°, translation {}, {} re-triangulated; clusters {} "
      "considered, {} skipped, {} untracked, {} failed to triangulate, {} inconsistent",
      r.correspondences, r.track_correspondences - r.bearing_correspondences, r.bearing_correspondences,
      r.cluster_correspondences, r.inliers, r.correspondences, r.inlier_fraction, r.track_inliers - r.bearing_inliers,
      r.bearing_inliers, r.cluster_inliers, r.rotation_deg, translation, r.retriangulated, r.clusters_considered,
      r.clusters_skipped, r.clusters_untracked, r.clusters_failed, r.clusters_inconsistent);
}

}  // namespace vyo_explorer::resect

namespace vyo_explorer::state {

namespace rc = orvane_core::reconstruction;
namespace ri = orvane_core::geometry::resect_images;

namespace {

// An image counts as posed when every quaternion and translation component is finite; a single NaN
// or infinity makes it unposed.
bool pose_finite(const rc::ZuvoImage& image) {
  const auto finite = [](double v) { return std::isfinite(v); };
  return std::all_of(image.quaternion_wxyz.begin(), image.quaternion_wxyz.end(), finite) &&
         std::all_of(image.translation_xyz.begin(), image.translation_xyz.end(), finite);
}

}  // namespace

// Returns nullopt for a node that is not loaded. A refusal left unset means the action is allowed.
// Poses, photographs and the observation source are read from the base reconstruction, while the
// point count includes the overlay edits. The open index files are judged as they stand, so a
// caller that needs fresh staleness has to refresh them first.
std::optional<image_menu::ImageMenu> AppState::image_menu(ReconId id) const {
  const SceneNode* n = node(id);
  if (!n) return std::nullopt;
  const rc::EditedReconstruction& edited = n->edited();
  const auto& r = edited.base();
  image_menu::ImageMenu menu;
  // Each pass adds one entry to both vectors, so an image's index is also its index in the menu.
  for (std::uint32_t i = 0; i < r.image_table.images.size(); ++i) {
    const bool posed = pose_finite(r.image_table.images[i]);
    menu.posed.push_back(posed);
    menu.posed_count += posed;
    // A name that leads out of the workspace has no photograph: an empty path, which names no file.
    const auto path = rc::photograph_path_for_image(r, i).value_or(std::filesystem::path{});
    // Only a photograph that is ready counts as cached. With no cache, or in any other state, the
    // path is handed on instead.
    if (!path.empty() && photograph_cache &&
        photograph_cache->peek_state(path).kind == orvane_core::camera::photograph_cache::PeekState::Kind::Ready)
      menu.photographs.emplace_back(image_menu::Cached{});
    else
      menu.photographs.emplace_back(path);
  }
  // The first reason that applies is the one shown. The last test refuses only when both patch
  // half-vectors are absent.
  if (auto busy_sentence = busy_refusal(id))
    menu.add_refusal = std::move(busy_sentence);
  else if (edited.point_count() == 0)
    menu.add_refusal = "This reconstruction has no points, so there are no tracks to add the image to.";
  else if (std::holds_alternative<rc::SiftFiles>(r.point_set.observation_source))
    menu.add_refusal =
        "This reconstruction's observations are .sift feature indexes, and an added observation has no feature to "
        "name. Convert it to embedded patches first.";
  else if (!r.point_set.patch_u_halfvec_xyz && !r.point_set.patch_v_halfvec_xyz)
    menu.add_refusal =
        "This reconstruction's points carry no patch frame, and a point's patch is what is looked for in the image.";

  // A missing entry and an empty one both mean that no file is open; a stale file is open but
  // cannot be used, and its own reason goes into the sentence.
  const auto entry = cluster_patch_files.find(id);
  const ClusterPatches* open = entry != cluster_patch_files.end() && entry->second ? &*entry->second : nullptr;
  if (!open || open->stale_reason) {
    const std::string why = open ? "the one open is out of date. " + *open->stale_reason : std::string("none is open.");
    // Index files are written beside the saved file, so a node without a path has to be saved
    // before they can be built.
    const std::string remedy =
        n->path ? index_files_build_label(id) + " (the Index Files row in the Scene tree) makes it."
                : "Save " + n->label + " first: the index files are written beside the .zuvo file.";
    menu.resect_refusal = "Resect Image reads this reconstruction's cluster patches file, and " + why + " " + remedy;
  }
  return menu;
}

// Returns nullopt once a new version is pushed, otherwise the refusal. The checks run from cheap
// to costly, and the history is not touched until the file read, the resection and the row map
// have all succeeded.
std::optional<std::string> AppState::resect_image(ReconId id, std::uint32_t image) {
  TimedEdit timed(action_log);
  // Every refusal is logged here, once; callers only pass the sentence on.
  const auto refuse = [&](std::string sentence) {
    action_log.fail(action_log::Kind::Edit, sentence);
    return std::optional<std::string>(std::move(sentence));
  };
  auto at = editable_node_index(id);
  if (!at) return refuse(at.error());
  const std::string label = nodes[*at].label;
  // This comes before the name lookup and the use of posed[image], both of which index without a
  // check. No name is known yet, so the sentence has no image prefix.
  if (image >= nodes[*at].edited().base().image_count())
    return refuse("That image is no longer in the reconstruction.");
  const std::string base_name = resect::basename(nodes[*at].edited().base().image_table.images[image].name);
  const auto refused = [&](std::string_view reason) {
    return refuse(resect::failure_message(base_name, label, reason));
  };

  // image_menu is const and reads the stale reasons as they are, so the refresh has to come first.
  refresh_index_files(id);
  const auto menu = image_menu(id);
  if (!menu) return refused("That reconstruction is no longer loaded.");
  if (!menu->posed[image]) return refused("This image is not posed, so there is no pose to re-estimate against the rest.");
  // The count includes the image itself, so 4 means this one and three others. It is known to be
  // posed by now, because the line above refused the rest.
  if (menu->posed_count < 4)
    return refused(
        "Fewer than three other images of this reconstruction are posed. Two cameras fix structure only up to their "
        "own degenerate freedoms, so re-estimating a pose against them would measure the pair rather than the "
        "scene.");
  if (menu->resect_refusal) return refused(*menu->resect_refusal);

  SceneNode& n = nodes[*at];
  // at() finds an entry here: without an open file, resect_refusal would be set and the call would
  // have returned.
  const std::filesystem::path path = cluster_patch_files.at(id)->path;
  std::optional<orvane_matches_format::MatchesData> patches;
  {
    auto phase = timed.phase("read cluster patches");
    auto read = orvane_matches_format::read_matches(path);
    if (!read) return refused(fmt::format("cannot read {}: {}", path.string(), read.error().message()));
    patches = std::move(*read);
  }
  const rc::EditedReconstruction& edited = n.edited();
  std::optional<std::pair<rc::ZuvoReconstruction, rc::RowMap>> materialised;
  // The resection takes a plain reconstruction, so overlay edits are written into one first.
  // Without edits the base is used directly and no copy is made.
  if (has_overlay_edits(edited)) {
    auto phase = timed.phase("materialise");
    materialised = rc::materialize(edited);
  }
  // This refers into materialised or into the node's base, so materialised has to outlive the
  // resection and the row scan.
  const rc::ZuvoReconstruction& source = materialised ? materialised->first : edited.base();
  std::optional<ri::ResectedImage> resected;
  {
    auto phase = timed.phase("resect");
    ri::ResectImagesOptions options;
    options.min_obs = 8;
    options.accept_gate = 0.30;
    options.seed = 0;
    options.max_cluster_residual_px = 1.5;
    auto done = ri::resect_image_in_place(source, image, &*patches, options);
    if (!done) return refused(done.error().message());
    resected = std::move(*done);
  }
  std::optional<rc::RowMap> rows;
  {
    auto phase = timed.phase("row map");
    // Compares the points before and after to find where each row went, since the resection can
    // change the point set.
    auto scanned = rc::RowMap::by_scan(source, resected->reconstruction, std::nullopt);
    if (!scanned) return refused(scanned.error().message());
    rows = std::move(*scanned);
  }
  // The links run oldest first: edited version to materialised rows, then materialised rows to
  // resected rows. With no overlay edits the second link stands alone.
  rc::PointMap::Chain chain;
  if (materialised) chain.maps.push_back(rc::PointMap{rc::PointMap::Rows{std::move(materialised->second)}});
  chain.maps.push_back(rc::PointMap{rc::PointMap::Rows{std::move(*rows)}});
  // Frees the intermediate copy before the new version is pushed. source may refer into it and
  // must not be used after this line.
  materialised.reset();

  const std::string version_label = fmt::format("Resected {} ({})", base_name, label);
  const std::string summary = resect::outcome_summary(resected->report);
  document::VersionSerial serial;
  {
    auto phase = timed.phase("push version");
    auto base = std::make_shared<const rc::ZuvoReconstruction>(std::move(resected->reconstruction));
    serial = n.history.push_creating(rc::EditedReconstruction(std::move(base)), rc::PointMap{std::move(chain)},
                                     version_label, std::nullopt);
  }
  // The previous version is found from the new serial, so this must follow the push. The selection
  // is moved afterwards too, when the new version is there to follow to.
  const auto before = edits::version_before(n.history, serial);
  follow_selection_forward(id);
  // Only a finished resection is recorded here, with its phases; refusals went through the log's
  // fail call.
  timed.record(action_log::Kind::Edit,
               action_log::version_step_text(version_label + ": " + summary, before.value, serial.value));
  return std::nullopt;
}

}  // namespace vyo_explorer::state
