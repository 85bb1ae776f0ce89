/*
 * Draws the body of one dock tab per call and carries out what the panel asked for on the app
 * state, the viewport and the action log. Control enters through ui, which picks the panel. The
 * Scene panel answers with a set of optional requests that show_scene applies in a fixed order,
 * while the 3D Viewer receives its inputs in one struct and reports back through the context's
 * fields. Calls that may refuse return the reason as text, which becomes a failed row. When a
 * node's data has been changed or removed, its panel caches are reset.
 */
#include "vyo_explorer/dock/tab_context.hpp"

#include <imgui.h>

#include <chrono>

#include "vyo_explorer/action_log/panel.hpp"
#include "vyo_explorer/background/panel.hpp"
#include "vyo_explorer/dock/empty_state.hpp"
#include "vyo_explorer/dock/image_detail_tab.hpp"
#include "vyo_explorer/dock/placement.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/camera_edits.hpp"

namespace vyo_explorer::dock {

// Walks from the newest row to the oldest and stops at the first one worth showing. With "Framed
// demo" followed by a successful query, the result is still "Framed demo". An empty log, or one
// with nothing but successful queries, gives nothing.
std::optional<std::string> status_line(const action_log::ActionLog& log) {
  const auto& entries = log.entries();
  // The decrement happens inside the test, so the unsigned index ends cleanly at zero and an empty
  // log never enters the loop.
  for (std::size_t i = entries.size(); i-- > 0;) {
    const action_log::Entry& entry = entries[i];
    // A failed query is not skipped, because the person should see that it failed.
    if (entry.kind.tag() == action_log::Kind::Query && !entry.failed) continue;
    if (entry.actor == action_log::Actor::Mcp) return "MCP: " + entry.text;
    return entry.text;
  }
  return std::nullopt;
}

// Gives a sentence only when the running task works on this very reconstruction; a task on another
// node leaves this one free.
std::optional<std::string> busy_sentence(const state::AppState& app, std::optional<scene::ReconId> recon) {
  if (!recon || !app.background_task || app.background_task->target != recon) return std::nullopt;
  return app.background_task->busy_sentence();
}

void zoom_to_fit(state::AppState& app, viewer_3d::Viewer3D& viewport, const scene::FitPoints& fit,
                 const std::string& label) {
  const auto [w, h] = viewport.viewport_px;
  // The size is zero until the viewport has been given one. Leaving here keeps the division below
  // valid, and no row is written for a move that did not happen.
  if (w == 0 || h == 0) return;
  const double now = ImGui::GetTime();
  if (fit.points.empty() && fit.directions.empty()) return;
  // Converted before dividing, since 640 / 480 in integers would give 1 instead of 1.333.
  const double aspect = double(w) / double(h);
  if (const auto framed = viewport.camera.compute_fit(fit.points, fit.directions, viewport.maintain_z_up, aspect)) {
    // The animation takes its start from the current camera and time, so the fields set below are
    // just the destination.
    viewer_3d::CameraAnimation move = viewer_3d::CameraAnimation::starting_from(viewport.camera, now);
    move.to_position = framed->camera.position;
    move.to_orientation = framed->camera.orientation;
    move.to_distance = framed->camera.distance;
    move.to_up = framed->world_up;
    viewport.animation = move;
  }
  app.action_log.record(action_log::Kind::View, label);
}

void look_through_toward(state::AppState& app, viewer_3d::Viewer3D& viewport, scene::ReconId recon,
                         std::uint32_t image) {
  // An active camera lock ends before the camera is moved, so the lock and the new motion do not
  // compete for the viewport.
  camera_lock::LockViewport leaving{app.camera_lock, viewport_motion(viewport)};
  (void)camera_lock::exit_implicitly(leaving, state::lock_host(app));
  const scene::SceneNode* node = app.node(recon);
  // image is a zero-based index, so a value equal to the image count is already out of range.
  if (node == nullptr || image >= node->recon().image_count()) return;
  const double now = ImGui::GetTime();
  viewer_3d::ViewportMotion motion = viewport_motion(viewport);
  const viewer_3d::NodeFrame frame = viewer_3d::node_frame(*node);
  // When the viewport already looks through an image, the camera glides to the new one; otherwise
  // camera view is entered first. Both calls return the text of the row.
  std::string row = viewport.camera_view ? viewer_3d::animated_switch_camera_view(motion, frame, image, now)
                                         : viewer_3d::enter_camera_view(motion, frame, image, now);
  app.action_log.record(action_log::Kind::View, std::move(row));
}

// The requests are independent and several may arrive in one response. The selection is applied
// first and closing comes last, so the earlier requests still find the node they name.
void TabContext::show_scene() {
  SceneGraphResponse r = panels.scene.show();
  if (r.select_recon) {
    // Selecting the node that is already locked keeps the lock; only a different node ends it.
    if (app.camera_lock && app.camera_lock->node != r.select_recon->value) {
      camera_lock::LockViewport leaving{app.camera_lock, viewport_motion(viewport)};
      // Leaving the lock can commit a change to the locked node and returns that node's id. The
      // caches to reset are therefore those of the old node, not of the one being selected.
      if (auto committed = camera_lock::exit_implicitly(leaving, state::lock_host(app))) {
        node_cache_reset(panels, scene::ReconId{*committed});
      }
    }
    app.select_recon(*r.select_recon);
  }
  if (r.select_camera) app.select_camera(*r.select_camera);
  if (r.select_image) app.select_image(*r.select_image);
  if (r.select_point) app.select_point(r.select_point->first, r.select_point->second);
  if (r.look_through) look_through_toward(app, viewport, r.look_through->first, r.look_through->second);
  if (r.solo_toggle) {
    // Toggling the solo node turns solo off, while toggling another node moves solo to it. With A
    // solo, B makes B solo, and B again clears it.
    const bool on = !(app.solo && *app.solo == *r.solo_toggle);
    app.set_solo(on ? std::optional<scene::ReconId>(*r.solo_toggle) : std::nullopt);
  }
  if (r.zoom_to_fit) {
    if (const scene::SceneNode* node = app.node(*r.zoom_to_fit)) {
      zoom_to_fit(app, viewport, scene::FitPoints::of(*node), "Framed " + node->label);
    }
  }
  if (r.reset_transform) {
    // A returned text is a refusal, and an empty result means the transform was set.
    if (auto refusal = app.set_node_transform(*r.reset_transform, orvane_core_base::geometry::Se3Transform{})) {
      app.action_log.fail(action_log::Kind::Edit, *refusal);
    }
  }
  if (r.bake_transform) {
    // Caches are reset only after a successful bake, as a refused one leaves nothing new to show.
    if (auto refusal = app.bake_node_transform(*r.bake_transform)) app.action_log.fail(action_log::Kind::Edit, *refusal);
    else node_cache_reset(panels, *r.bake_transform);
  }
  if (r.close_node) {
    const scene::ReconId id = *r.close_node;
    camera_lock::LockViewport leaving{app.camera_lock, viewport_motion(viewport)};
    // The lock is left before the unsaved changes check, so that a change committed on the way out
    // is counted by is_dirty. The node's caches are reset for that commit even if the close then
    // has to wait.
    if (auto committed = camera_lock::exit_implicitly_for(leaving, state::lock_host(app), id.value)) {
      node_cache_reset(panels, scene::ReconId{*committed});
    }
    // A node with unsaved changes is not closed here, its id is just parked in pending_close. A
    // request that is already waiting is kept and not replaced.
    if (const scene::SceneNode* node = app.node(id); node != nullptr && app.is_dirty(*node)) {
      // The Unsaved changes prompt decides; the node stays until then.
      if (!app.pending_close) app.pending_close = state::CloseRequest{state::CloseRequest::What::One, id};
    } else if (auto refusal = app.close_node(id)) {
      app.action_log.fail(action_log::Kind::File, *refusal);
    } else {
      node_cache_reset(panels, id);
    }
  }
}

std::string_view TabContext::title(Tab tab) { return dock::title(tab); }

void TabContext::on_close(Tab tab) { record_closed(app.action_log, tab); }

void TabContext::ui(Tab tab, const Rect& body) {
  switch (tab) {
    case Tab::Viewer3D:
      show_viewer_3d(body);
      return;
    case Tab::ActionLog:
      action_log::panel::show(app.action_log);
      return;
    case Tab::BackgroundTask:
      show_background_task();
      return;
    case Tab::ImageBrowser:
    case Tab::ImageDetail:
    case Tab::CameraIntrinsics:
    case Tab::TrackView:
      // These four panels need a selection that still names an existing node. Checking the id
      // alone would let them draw for a node that is gone.
      if (!app.selected_recon || app.node(*app.selected_recon) == nullptr) {
        // Track View holds rows between frames, so they are dropped once there is no
        // reconstruction to back them.
        if (tab == Tab::TrackView) panels.track_body.drop_rows();
        empty_state::show_no_reconstruction();
        return;
      }
      if (tab == Tab::ImageBrowser) (void)panels.image_browser.show();
      if (tab == Tab::ImageDetail) show_image_detail();
      if (tab == Tab::CameraIntrinsics) (void)panels.intrinsics.show();
      if (tab == Tab::TrackView) (void)panels.track_body.show();
      return;
    case Tab::Scene:
      show_scene();
      return;
    case Tab::EditHistory:
      return;
  }
}

void TabContext::show_image_detail() {
  // The settings as they stood before this frame's changes, so that each change becomes one row.
  const state::ImageDetailSettings before = state::image_detail_settings(app);
  // The row wraps in a narrow tab rather than hiding its last controls.
  ImGui::BeginGroup();
  show_overlay_toolbar_row(app);
  ImGui::EndGroup();
  ImGui::Separator();
  (void)panels.image_detail.show();
  // The two snapshots enclose both the toolbar and the panel body, so a setting changed in either
  // place is recorded.
  state::record_image_detail_changes(app.action_log, before, state::image_detail_settings(app));
}

void TabContext::show_background_task() {
  const background::panel::Outcome outcome =
      background::panel::show(app.background_task ? &*app.background_task : nullptr,
                              app.last_finished ? &*app.last_finished : nullptr, std::chrono::steady_clock::now());
  // The flag is raised here but not lowered, which preserves a repaint that another panel has
  // already asked for.
  if (outcome.repaint_within) repaint = true;
}

void TabContext::show_viewer_3d(const Rect& body) {
  const ImGuiIO& io = ImGui::GetIO();
  // 1. Keys, unless a text field has the keyboard.
  if (!io.WantTextInput) viewport.handle_recon_step(app);
  const std::optional<std::string> status = status_line(app.action_log);
  // Looked up after the keys were handled, so if a step changes the selection, this same frame
  // draws the new node.
  const scene::SceneNode* node = app.selected_recon ? app.node(*app.selected_recon) : nullptr;
  if (node == nullptr) {
    // With no node there is nothing to resolve a hover or click against. Dropping both requests
    // prevents an old one from being applied to a node that is loaded later.
    viewport.hover_request.reset();
    viewport.click_request.reset();
    if (status) ImGui::TextDisabled("%s", status->c_str());
    empty_state::show_welcome(std::nullopt);
    return;
  }
  viewer_3d::ShowInputs in;
  in.node = node->id;
  in.body = viewer_3d::ScreenRect{ImVec2(body.min[0], body.min[1]), ImVec2(body.max[0], body.max[1])};
  in.renderer = renderer;
  in.scene_texture = scene_texture;
  in.hover_depth = hover_depth;
  in.hover_target = hover_target;
  in.status_line = status;
  in.scroll = scroll;
  in.gestures = gestures;
  // The viewport is drawn before the display controls, which have to lie on top of it.
  viewport.show(app, in);
  viewport_drawn = true;
  viewport_body = in.body;
  if (viewport.repaint) repaint = true;
  // The display controls over the body's top-right corner.
  viewport.show_hud(app, in.body, gesture_counters, touchpad_ok);
}

}  // namespace vyo_explorer::dock
