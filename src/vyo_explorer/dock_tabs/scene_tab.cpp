// The Scene tab's half of the tab viewer: what each of the tree's requests turns into.

#include <fmt/format.h>

#include "orvane_core/analysis/alignment/reconstructions.hpp"
#include "vyo_explorer/prompts/file_dialogs.hpp"
#include "vyo_explorer/prompts/prompts.hpp"
#include "vyo_explorer/background/operation.hpp"
#include "vyo_explorer/dock_tabs/image_detail_tab.hpp"
#include "vyo_explorer/dock_tabs/tab_context.hpp"
#include "vyo_explorer/scene_graph/index_files.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/camera_edits.hpp"

namespace vyo_explorer::dock {

namespace {

using scene::ReconId;
namespace al = orvane_core::analysis::alignment::reconstructions;

// An empty refusal means the operation went through, and nothing is logged. The index file,
// discard and clear requests below all report through here.
void fail_bench(state::AppState& app, const std::optional<std::string>& refusal) {
  if (refusal) app.action_log.fail(action_log::Kind::Bench, *refusal);
}

std::optional<std::string> clear_bench(state::AppState& app, ReconId id) { return app.clear_bench(id); }

// The chosen file of an open request, or nothing when the person cancelled.
std::optional<std::filesystem::path> choose(prompts::FileDialogs* dialogs, const char* name,
                                            const char* extension, const scene::SceneNode* node) {
  // Without a dialog provider the answer is the same as a cancelled dialog, so callers handle one
  // empty case.
  if (dialogs == nullptr) return std::nullopt;
  vyo_explorer::prompts::DialogRequest request;
  request.mode = vyo_explorer::prompts::DialogRequest::Mode::Open;
  request.filter = vyo_explorer::prompts::DialogFilter{name, {extension}};
  // The dialog starts beside the reconstruction's own file when that is known. A bare file name
  // has no parent path, so the directory is then left unset.
  if (node != nullptr && node->path && node->path->has_parent_path()) request.directory = node->path->parent_path();
  return dialogs->ask(request);
}

// With an id in only, the exit is asked for that reconstruction alone; with none, for whichever
// holds the lock. Leaving can commit the moved camera, and the outcome then carries the raw id of
// the changed reconstruction, whose panel caches are reset because they were built from the
// earlier content.
void leave_camera_lock(TabContext& ctx, std::optional<ReconId> only) {
  camera_lock::LockViewport leaving{ctx.app.camera_lock, viewport_motion(ctx.viewport)};
  const camera_lock::CommitOutcome committed =
      only ? camera_lock::exit_implicitly_for(leaving, state::lock_host(ctx.app), only->value)
           : camera_lock::exit_implicitly(leaving, state::lock_host(ctx.app));
  if (committed) node_cache_reset(ctx.panels, ReconId{*committed});
}

}  // namespace

// Each request is optional and tested on its own, so one call can carry out several, in the order
// written here. Selection comes first, and closing comes after the edits and background starts.
// The discard and clear requests follow the close, so they cannot assume that a node is still
// there.
void apply_scene(TabContext& ctx, const scene_graph::TreeActions& r) {
  state::AppState& app = ctx.app;
  if (r.select_recon) {
    // The lock is left before the selection moves. With the lock on node 3, selecting 5 ends it,
    // while selecting 3 again keeps it.
    if (app.camera_lock && app.camera_lock->node != r.select_recon->value) leave_camera_lock(ctx, std::nullopt);
    app.select_recon(*r.select_recon);
  }
  if (r.select_camera) app.select_camera(*r.select_camera);
  if (r.select_image) app.select_image(*r.select_image);
  if (r.select_point) app.select_point(r.select_point->first, r.select_point->second);
  if (r.look_through) {
    if (const camera_lock::CommitOutcome committed =
            look_through_toward(app, ctx.viewport, r.look_through->first, r.look_through->second)) {
      // The reset goes to the id that was committed, not to the one in the look-through request.
      node_cache_reset(ctx.panels, ReconId{*committed});
    }
  }
  // Empty hovers are copied too, so a pointer over a row with no image or point clears what was
  // hovered before.
  if (r.pointer_over_panel) {
    // The tree decides the hover while the pointer is over it, both parts at once.
    app.hovered_image = r.hovered_image;
    app.hovered_point = r.hovered_point;
  }
  if (r.toggle_solo) {
    // Toggling the node that is already solo turns solo off; toggling another moves it there. With
    // 4 solo, a toggle of 4 gives none and a toggle of 7 gives 7.
    const bool on = !(app.solo && *app.solo == *r.toggle_solo);
    app.set_solo(on ? std::optional<ReconId>(*r.toggle_solo) : std::nullopt);
  }
  if (r.zoom_to_fit) {
    if (const scene::SceneNode* node = app.node(*r.zoom_to_fit)) {
      zoom_to_fit(app, ctx.viewport, scene::FitPoints::of(*node), "Framed " + node->label);
    }
  }
  if (r.frame_camera) zoom_to_fit_camera(app, ctx.viewport, r.frame_camera->first, r.frame_camera->second);
  if (r.align) {
    // The tree sends plain codes: source 1 aligns by points and any other value by cameras, and
    // the fit flag is true only for 1.
    app.align_node(r.align->recon, r.align->target,
                   r.align->source == 1 ? al::AlignSource::Points : al::AlignSource::Cameras, r.align->fit == 1);
  }
  if (r.image_menu_action) {
    apply_image_menu_action(app, ctx.viewport, ctx.panels, r.image_menu_action->recon, r.image_menu_action->image,
                            r.image_menu_action->action);
  }
  // The transform operations and the background starts write their own refusals.
  if (r.reset_transform) (void)app.set_node_transform(*r.reset_transform, orvane_core_base::geometry::Se3Transform{});
  // An empty result counts as success, as with close_node below, and only then are the node's
  // caches reset.
  if (r.bake_transform && !app.bake_node_transform(*r.bake_transform)) node_cache_reset(ctx.panels, *r.bake_transform);
  if (r.open_bundle_adjust) app.open_bundle_adjust(*r.open_bundle_adjust);
  if (r.convert_to_embedded_patches) (void)app.start_convert_to_embedded_patches(*r.convert_to_embedded_patches);
  if (r.retriangulate_all_points) (void)app.start_retriangulate_all_points(*r.retriangulate_all_points);
  if (r.prune_covered_observations) {
    (void)app.start_prune_covered_observations(*r.prune_covered_observations,
                                               orvane_core::edit::prune_covered::PruneCoveredOptions{});
  }
  // The build writes its own refusals; opening and closing return theirs.
  if (r.build_index_files) (void)app.start_build_index_files(*r.build_index_files);
  if (r.open_sift_index) {
    const ReconId id = *r.open_sift_index;
    if (auto path = choose(ctx.dialogs, "SIFT index", "kdf", app.node(id))) {
      // The path goes in the first slot for a SIFT index and in the second for cluster patches,
      // with the other slot empty. A cancelled dialog never gets here, so nothing is logged for
      // it.
      fail_bench(app, app.open_index_files(id, std::move(*path), std::nullopt));
    }
  }
  if (r.open_cluster_patches) {
    const ReconId id = *r.open_cluster_patches;
    if (auto path = choose(ctx.dialogs, "Cluster patches", "matches", app.node(id))) {
      fail_bench(app, app.open_index_files(id, std::nullopt, std::move(*path)));
    }
  }
  if (r.close_index_files) fail_bench(app, app.close_index_files(*r.close_index_files));
  if (r.close_recon) {
    const ReconId id = *r.close_recon;
    // Leaving the lock can commit an edit, so it must come before would_lose_work looks at the
    // node. In the other order, that edit would be missing from the decision whether to prompt.
    leave_camera_lock(ctx, id);
    // A close request that is already waiting is kept, and this one is then dropped rather than
    // replacing it.
    if (const scene::SceneNode* node = app.node(id); node != nullptr && close_prompt::would_lose_work(app, *node)) {
      // The Unsaved changes prompt decides; the node stays until then.
      if (!app.pending_close) app.pending_close = state::CloseRequest{state::CloseRequest::What::One, id};
    } else if (auto refusal = app.close_node(id)) {
      app.action_log.fail(action_log::Kind::File, *refusal);
    } else {
      // Reached only once the node has really closed. A refused or pending close keeps the caches,
      // because the node is still shown.
      node_cache_reset(ctx.panels, id);
    }
  }
  if (r.discard_bench_item) {
    const auto [id, index] = *r.discard_bench_item;
    if (const scene::SceneNode* node = app.node(id)) {
      const auto& bench = node->history.current_version().bench;
      // The tree names the item by position, but the discard takes a label, so the position is
      // checked against the current bench. With 3 entries, 0 to 2 pass; 3, or a node without a
      // bench, is ignored silently.
      if (bench && index < bench->size()) {
        // The label is copied, not referenced, because the discard changes the bench that the
        // entry lives in.
        const std::string label = bench->entries()[index].label;
        fail_bench(app, app.discard_bench_item(id, label));
      }
    }
  }
  if (r.clear_bench) fail_bench(app, clear_bench(app, *r.clear_bench));
}

}  // namespace vyo_explorer::dock
