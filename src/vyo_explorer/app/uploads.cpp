/*
 * Brings the renderer's per-node resources into step with the application state, uploading what
 * differs from the last call and reusing the rest. Node data and masks go first, then display
 * switches and transforms, then the length scale, which the frusta and the orbit target's radius
 * both read. Frusta, track rays, the background photograph and the frame's uniforms follow in that
 * order. A report collects what changed in the early steps and decides which later ones must run,
 * while a cache of the previous inputs catches changes of selection or size.
 */
#include <imgui.h>

#include <cmath>
#include <cstring>
#include <unordered_set>

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/state/sift_cache.hpp"

namespace vyo_explorer {

namespace app {

namespace {

// A solo narrows the view but does not override the node's own switch: a soloed node with visible
// off is still not shown.
bool shown(const state::AppState& state, const scene::SceneNode& node) {
  return node.visible && (!state.solo || *state.solo == node.id);
}

// The selected point's track key: present when the point's node is loaded.
std::optional<TrackRaySource> track_key(const state::AppState& state) {
  if (!state.selected_point) return std::nullopt;
  const scene::SceneNode* node = state.node(state.selected_point->first);
  if (node == nullptr) return std::nullopt;
  // The version serial is part of the key, so a new current version of the node makes the key
  // differ even though the same point stays selected.
  return TrackRaySource{node->id, state.selected_point->second, node->history.current_version().serial.value};
}

const char* plural(std::uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

// Stricter than track_key: the node must also be shown and the point must still exist in the
// edited reconstruction. Hiding the node therefore takes its rays away, while the key for the
// frustum colours stays the same.
std::optional<TrackRaySource> track_ray_source(const state::AppState& state) {
  if (!state.selected_point) return std::nullopt;
  const scene::SceneNode* node = state.node(state.selected_point->first);
  if (node == nullptr || !shown(state, *node)) return std::nullopt;
  if (!node->edited().point(state.selected_point->second)) return std::nullopt;
  return TrackRaySource{node->id, state.selected_point->second, node->history.current_version().serial.value};
}

}  // namespace app

// Expects the viewport's last pass to have left its camera, bench figure and target values in
// place, since they are read here. Calling it again with nothing changed skips the point, frustum
// and ray uploads but still writes the uniforms.
void App::prepare_uploads(const orvane_progress::Progress& progress) {
  using orvane_core::reconstruction::EditedReconstruction;
  scene_renderer::SceneRenderer& r = *renderer_;
  app::UploadReport report;
  auto uploads = progress.phase("uploads");
  const orvane_progress::Progress& p = uploads.child();
  const bool detail = p.detail;

  loaded_ids_.clear();
  for (const scene::SceneNode& node : state.nodes) loaded_ids_.push_back(node.id);
  r.retain_nodes(loaded_ids_);

  // Gives the conditional below an lvalue of the same type as the lock's set, so it binds a
  // reference and copies neither set.
  static const std::unordered_set<std::uint32_t> no_call_outs;
  for (const scene::SceneNode& node : state.nodes) {
    const document::Version& v = node.history.current_version();
    const EditedReconstruction& edited = *v.edited;
    scene_renderer::ReconResources* rec = r.node(node.id);
    // Compares the identity of the shared base, not its contents. A version that shares the base
    // and differs in its overlay or deleted points skips this block and is handled by the stamp
    // and mask checks below.
    if (rec == nullptr || rec->uploaded_base.get() != edited.shared_base().get()) {
      // A node whose base is merely replaced counts as uploaded but not as new, so the length
      // scale is not seeded again on its account.
      if (rec == nullptr || !rec->uploaded_base) report.new_node = true;
      if (rec == nullptr) {
        r.ensure_recon(node.id, p);
        rec = r.node(node.id);
        if (rec == nullptr) continue;
      }
      {
        auto phase = p.phase("points");
        const std::uint32_t n = r.upload_points(node.id, edited.base(), phase.child());
        if (detail) phase.note("{} {}", n, app::plural(n, "point", "points"));
      }
      {
        auto phase = p.phase("thumbnails");
        const auto n = r.upload_thumbnails(node.id, edited.base(), node.thumbnails, phase.child());
        if (detail) {
          if (n) phase.note("{} {}", *n, app::plural(*n, "image", "images"));
          else phase.note("reused");
        }
      }
      {
        auto phase = p.phase("patch atlas");
        const auto n = r.upload_patches(node.id, edited.base(), phase.child());
        if (detail) {
          if (n) phase.note("{} {}", *n, app::plural(*n, "tile", "tiles"));
          else phase.note("reused");
        }
      }
      // Recorded once points, thumbnails and patches are all up, so that the next call finds the
      // same pointer and skips them.
      r.set_uploaded_base(node.id, edited.shared_base());
      report.uploaded = true;
      ++report.points_uploaded;
      rec = r.node(node.id);
    }
    const std::array<std::uint64_t, 2> stamp{edited.overlay().points.size(), edited.overlay().observations.size()};
    if (rec->additions_stamp != stamp) {
      r.upload_additions(node.id, edited);
      // Added points alone leave the base untouched, yet this flag still makes the frusta rebuild
      // further down.
      report.uploaded = true;
    }
    // The points a camera lock on this node calls out; every other node calls out none.
    const std::unordered_set<std::uint32_t>& call_outs =
        state.camera_lock && state.camera_lock->node == node.id.value ? state.camera_lock->called_out : no_call_outs;
    // An unchanged mask opens no phase at all: a cancelled one would not be recorded anyway.
    if (rec->deleted != edited.deleted() || rec->called_out != call_outs) {
      auto phase = p.phase("deleted mask");
      const std::size_t n = r.update_point_mask(node.id, edited.deleted(), call_outs);
      report.mask_entries += n;
      if (n == 0) std::move(phase).cancel();
      else if (detail) phase.note("{} {}", n, app::plural(n, "entry", "entries"));
    }
  }

  // Node display: per-node switches live in the uniforms, so they change without re-uploading.
  for (const scene::SceneNode& node : state.nodes) {
    scene_renderer::ReconResources* rec = r.node(node.id);
    if (rec == nullptr) continue;
    rec->visible = node.visible && (!state.solo || *state.solo == node.id);
    rec->show_points = node.show_points;
    rec->show_cameras = node.show_camera_images;
    rec->show_patches = node.show_patches;
    rec->show_infinity = node.show_points_at_infinity;
    rec->pickable = node.interactive;
    rec->tint = node.tint != nullptr ? std::optional(node.tint->rgb) : std::nullopt;
    // A changed transform feeds three later decisions: the length scale seed, the frustum rebuild
    // and the track rays.
    if (r.set_node_transform(node.id, node.history.current_version().transform)) report.transform_changed = true;
  }

  // Must come before the scale is read for the frusta, or they would be built with the old length.
  // Without a seed the present length scale stays.
  if (report.new_node || report.transform_changed) {
    if (const auto seed = r.length_scale_seed()) state.length_scale = *seed;
  }

  // Frusta: rebuilt on new data, a moved node or new sizes; recoloured when what they show changed.
  const std::array<float, 2> scale{state.length_scale, state.frustum_size};
  // Bytes are compared rather than values: a NaN never equals itself, so with == it would force a
  // rebuild on every call.
  const bool same_scale = caches_.frustum_scale && std::memcmp(caches_.frustum_scale->data(), scale.data(),
                                                               sizeof scale) == 0;
  const bool rebuild = report.uploaded || report.transform_changed || !same_scale;
  std::optional<scene::ImageRef> look_through;
  if (viewport.camera_view) look_through = scene::ImageRef{scene::ReconId{viewport.camera_view->recon},
                                                            viewport.camera_view->image};
  const std::optional<app::TrackRaySource> key = app::track_key(state);
  const bool recolour = rebuild || !caches_.colours_built || caches_.selected_image != state.selected_image ||
                        caches_.selected_camera != state.selected_camera || caches_.look_through != look_through ||
                        caches_.track_key != key;
  if (rebuild || recolour) {
    for (const scene::SceneNode& node : state.nodes) {
      const document::Version& v = node.history.current_version();
      if (rebuild) {
        const float s = static_cast<float>(v.transform.scale);
        // Divides out the node's own scale so that frusta look equally large across nodes: with a
        // length scale of 0.6 and a node scale of 3 the result is 0.2, which the transform brings
        // back to 0.6. A zero, negative, infinite or NaN scale falls back to the undivided length.
        const float frustum_scale = s > 0.0f && std::isfinite(s) ? state.length_scale / s : state.length_scale;
        r.upload_frustums(node.id, v.edited->base(), frustum_scale, state.frustum_size);
      }
      // Emptied for each node, so that only the node owning the selected point gets its track's
      // images coloured.
      track_images_.clear();
      if (state.selected_point && state.selected_point->first == node.id) {
        for (std::size_t i : v.edited->track_image_indices(state.selected_point->second)) {
          track_images_.push_back(static_cast<std::uint32_t>(i));
        }
      }
      const std::vector<std::uint32_t> siblings = scene::camera_sibling_images(node, state.selected_camera);
      std::optional<std::uint32_t> selected, hidden;
      if (state.selected_image && state.selected_image->recon == node.id) selected = state.selected_image->index;
      if (look_through && look_through->recon == node.id) hidden = look_through->index;
      r.update_frustum_colors(node.id, static_cast<std::uint32_t>(v.edited->base().image_count()), selected, hidden,
                              track_images_, siblings);
    }
    caches_.frustum_scale = scale;
    caches_.selected_image = state.selected_image;
    caches_.selected_camera = state.selected_camera;
    caches_.look_through = look_through;
    caches_.track_key = key;
    caches_.colours_built = true;
  }
  report.frusta_rebuilt = rebuild;
  report.frusta_recoloured = rebuild || recolour;

  // Track rays of the selected point.
  const std::optional<app::TrackRaySource> source = app::track_ray_source(state);
  // The cache is an optional inside an optional: empty outside means nothing has been decided yet,
  // empty inside means no rays. The first call without a selection therefore still clears the rays
  // once.
  if (!caches_.track_rays || *caches_.track_rays != source || report.transform_changed) {
    caches_.track_rays = source;
    report.track_rays_rebuilt = true;
    auto phase = p.phase("track rays");
    if (source) {
      // Not null here, because track_ray_source found this node in the same state just above.
      const scene::SceneNode* node = state.node(source->recon);
      // Observations that are `.sift` features take their pixels from the keypoint cache, filled first.
      state::warm_track_features(state.sift_cache, *node, source->point, phase.child());
      // The spans point into the cache's own entries, so the cache must not change while the
      // upload reads them. An image without an entry yields nullopt.
      const scene_renderer::overlays::KeypointLookup cached =
          [&](std::uint32_t image) -> std::optional<std::span<const std::array<float, 2>>> {
        const auto it = state.sift_cache.find(scene::ImageRef{node->id, image});
        if (it == state.sift_cache.end()) return std::nullopt;
        return std::span<const std::array<float, 2>>(it->second.positions_xy);
      };
      r.upload_track_rays(node->edited(), node->id, source->point, cached, node->history.current_version().transform);
    } else {
      r.clear_track_rays();
    }
  }

  // The bench figure the viewport built in the last pass; none clears it.
  r.upload_bench_track(viewport.bench_figure ? &*viewport.bench_figure : nullptr);

  // The background photograph while looking through an image.
  std::optional<orvane_core_base::geometry::Se3Transform> bg_transform;
  if (look_through) {
    if (const scene::SceneNode* node = state.node(look_through->recon)) {
      bg_transform = node->history.current_version().transform;
      // Under a camera lock the photograph keeps its place on screen while the scene moves.
      if (state.camera_lock) {
        const camera_lock::LockNode lock_node{node->id.value, node->label, &node->recon(), &node->edited(),
                                              *bg_transform};
        // When the lock gives no transform, the node's own one, set above, remains in use.
        if (auto held = camera_lock::background_transform(state.camera_lock, viewport.camera, lock_node)) {
          bg_transform = *held;
        }
      }
      r.upload_bg_image(node->recon(), node->id, look_through->index);
    }
  }
  // Also reached when the looked-through image belongs to a node that is no longer loaded, so its
  // photograph does not linger.
  if (!bg_transform) r.clear_bg_image();

  // With no nodes there are no bounds to fit, and the clip planes keep their last values.
  if (!state.nodes.empty()) {
    const auto [centre, radius] = r.scene_bounds();
    viewport.camera.update_clip_planes(centre, radius, ImGui::GetIO().DeltaTime);
  }

  scene_renderer::FrameInputs in;
  in.camera = &viewport.camera;
  in.layer_points_at_infinity = state.layer_points_at_infinity;
  in.point_size_log2 = state.point_size_log2;
  in.infinity_point_px = state.infinity_point_px;
  in.edl_radius = state.edl_radius;
  // The orbit target's glow in the EDL pass, from the viewport's last pass.
  in.target_view = viewport.target_view;
  in.target_active = viewport.target_opacity;
  in.time = viewport.time;
  // Uses the length scale as possibly reseeded above: size 0.5, pulse 1.2 and length scale 2 give
  // a radius of 1.2.
  in.target_radius = state.target_size * viewport.target_pulse[0] * state.length_scale;
  in.patch_size_log2 = state.patch_size_log2;
  in.patch_opacity = state.patch_opacity;
  in.alpha_cutoff = state.patch_edge_cutoff;
  in.selected_point = state.selected_point;
  // A hovered point that is also the selected one is left out, so it is passed as selected only;
  // the image below follows the same rule.
  if (state.hovered_point != state.selected_point) in.hovered_point = state.hovered_point;
  if (state.hovered_image && state.hovered_image != state.selected_image) {
    in.hovered_image = std::pair(state.hovered_image->recon, state.hovered_image->index);
  }
  r.update_uniforms(in);
  if (bg_transform) r.update_bg_image_uniforms(viewport.camera, *bg_transform);
  last_uploads_ = report;
}

}  // namespace vyo_explorer
