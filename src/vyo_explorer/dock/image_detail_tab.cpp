/*
 * Draws the overlay toolbar, carries out the entries of an image's context menu and opens or
 * closes such menus. The toolbar edits the application state in place, and its filters appear or
 * vanish with the overlay mode chosen earlier in the same frame. Menu actions go through the
 * application state or the camera lock, which answer with an optional refusal text, and log
 * revisions decide whether that refusal still needs a row. Resecting, deleting and committing a
 * locked camera also make the panels forget the reconstruction.
 */
#include "vyo_explorer/dock/image_detail_tab.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <string>

#include "vyo_explorer/state/camera_edits.hpp"

namespace vyo_explorer::dock {

namespace {

// The maxima the toolbar offers, none meaning every feature.
constexpr std::array<std::optional<std::uint32_t>, 5> MAX_CHOICES = {100u, 500u, 1000u, 5000u, std::nullopt};

// Continues the row with a group of about `width` points, or starts a new row when it would not fit.
void next_group(float width) {
  ImGui::SameLine();
  if (ImGui::GetContentRegionAvail().x < width) {
    // Cancels the SameLine above, so the group starts on the next row without a blank one between.
    ImGui::NewLine();
    return;
  }
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();
}

// A check box's width with its label.
float checkbox_width(const char* label) {
  return ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(label).x;
}

std::string max_text(std::optional<std::uint32_t> max) { return max ? std::to_string(*max) : std::string("All"); }

// Writes the refusal as one failed row unless the operation already wrote a row of its own.
void refusal_row(state::AppState& app, std::uint64_t before, action_log::Kind kind,
                 const std::optional<std::string>& refusal) {
  // An unchanged revision means nothing was logged since `before` was read, so the caller must
  // read it ahead of the operation.
  if (refusal && app.action_log.last_revision() == before) app.action_log.fail(kind, *refusal);
}

}  // namespace

viewer_3d::ViewportMotion viewport_motion(viewer_3d::Viewer3D& v) {
  return v.motion();
}

void node_cache_reset(Panels& panels, scene::ReconId id) {
  panels.image_browser.forget_recon(id);
  panels.image_detail.forget_recon(id);
  panels.track_body.forget_recon(id);
}

void show_overlay_toolbar_row(state::AppState& app) {
  namespace w = app::widgets;
  ImGui::AlignTextToFramePadding();
  w::label("Overlay:");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(100.0f);
  if (ImGui::BeginCombo("##overlay_mode", std::string(app.overlay_mode.display_name()).c_str())) {
    for (state::OverlayMode mode : state::OverlayMode::ALL) {
      if (ImGui::Selectable(std::string(mode.display_name()).c_str(), mode == app.overlay_mode)) {
        app.overlay_mode = mode;
      }
    }
    ImGui::EndCombo();
  }
  if (app.overlay_mode != state::OverlayMode::None) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    next_group(ImGui::CalcTextSize("Max:").x + spacing + 60.0f + spacing);
    w::label("Max:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(60.0f);
    if (ImGui::BeginCombo("##max_features", max_text(app.max_features).c_str())) {
      for (const std::optional<std::uint32_t>& choice : MAX_CHOICES) {
        if (ImGui::Selectable(max_text(choice).c_str(), choice == app.max_features)) app.max_features = choice;
      }
      ImGui::EndCombo();
    }
    next_group(checkbox_width("Min/max size:") + 2.0f * (70.0f + spacing) + spacing);
    state::FeatureSizeFilter& size = app.feature_size_px;
    // Derived anew each frame. If only one bound is set the box still shows ticked, and the copy
    // below sets the other from its remembered value.
    bool bounded = size.min_px.has_value() || size.max_px.has_value();
    (void)w::checkbox("Min/max size:", bounded);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(70.0f);
    (void)w::drag_float("##min_size_px", size.remembered_min_px, 0.2f, 0.0f, 1000.0f, "%.1f px");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(70.0f);
    (void)w::drag_float("##max_size_px", size.remembered_max_px, 0.5f, 0.5f, 1000.0f, "%.1f px");
    // The drag fields edit the remembered values, which survive unticking. While the box is ticked
    // they are copied each frame, so a drag takes effect at once.
    if (bounded) {
      size.min_px = size.remembered_min_px;
      size.max_px = size.remembered_max_px;
    } else {
      size.min_px.reset();
      size.max_px.reset();
    }
    if (app.overlay_mode == state::OverlayMode::Features) {
      next_group(checkbox_width("Tracked only") + spacing);
      (void)w::checkbox("Tracked only", app.tracked_only);
    }
  }
  next_group(checkbox_width("Intrinsics") + ImGui::GetStyle().ItemSpacing.x);
  (void)w::checkbox("Intrinsics", app.intrinsics.enabled);
}

void apply_image_menu_action(state::AppState& app, viewer_3d::Viewer3D& viewport, Panels& panels,
                             scene::ReconId recon, std::uint32_t image, ImageMenuAction action) {
  const std::uint64_t before = app.action_log.last_revision();
  switch (action) {
    case ImageMenuAction::Resect: {
      const std::optional<std::string> refusal = app.resect_image(recon, image);
      if (!refusal) node_cache_reset(panels, recon);
      refusal_row(app, before, action_log::Kind::Edit, refusal);
      return;
    }
    case ImageMenuAction::AddToTracks:
      refusal_row(app, before, action_log::Kind::Edit, app.start_add_image_to_tracks(recon, image));
      return;
    case ImageMenuAction::MoveCamera: {
      const camera_lock::LockHost host = state::lock_host(app);
      // A lock that is still held is left first. Leaving can commit an edit, and the outcome then
      // holds the id whose caches must go.
      camera_lock::LockViewport leaving{app.camera_lock, viewport_motion(viewport)};
      if (const camera_lock::CommitOutcome committed = camera_lock::exit_implicitly(leaving, host)) {
        node_cache_reset(panels, scene::ReconId{*committed});
      }
      // Looked up only after the lock was left, since a commit may have changed the nodes. With an
      // unknown node or an image index past the end the viewport stays as it is, and the lock call
      // below still runs to give the refusal.
      if (const scene::SceneNode* node = app.node(recon); node != nullptr && image < node->recon().image_count()) {
        const viewer_3d::CameraViewPose pose = viewer_3d::compute_camera_view(
            viewport.camera, ImVec2(float(viewport.viewport_px[0]), float(viewport.viewport_px[1])),
            viewer_3d::node_frame(*node), image);
        viewport.camera.camera.orientation = pose.orientation;
        viewport.camera.camera.position = pose.position;
        viewport.camera.camera.distance = pose.distance;
        viewport.camera.world_up = pose.world_up;
        viewport.camera.fov_short_axis = pose.fov;
        viewport.camera_view = pose.view;
        viewport.animation.stop();
      }
      // Read again here: had leaving the lock written row 8 after `before` was 7, a comparison
      // with 7 would swallow the refusal to enter.
      const std::uint64_t entered = app.action_log.last_revision();
      camera_lock::LockViewport entering{app.camera_lock, viewport_motion(viewport)};
      refusal_row(app, entered, action_log::Kind::View, camera_lock::enter(entering, host));
      return;
    }
    case ImageMenuAction::Delete: {
      refusal_row(app, before, action_log::Kind::Edit, app.delete_image(recon, image));
      // Refused or not, the panels forget the node's caches.
      node_cache_reset(panels, recon);
      return;
    }
  }
}

namespace context_menu {

bool Popup::begin() const {
  // The command has three states: true opens, false closes, and none equals neither, so an open
  // popup is left alone.
  if (command == true) ImGui::OpenPopupEx(id);
  const bool shown = ImGui::BeginPopupEx(id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                                 ImGuiWindowFlags_NoSavedSettings);
  // CloseCurrentPopup acts on the popup being built, so it must come after BeginPopupEx. The
  // result is still true for this frame, and whenever it is true the caller has to call EndPopup.
  if (shown && command == false) ImGui::CloseCurrentPopup();
  return shown;
}

Popup on_secondary_click_where(const app::widgets::Response& response, bool here) {
  // Reads ImGui's last item, so the call has to follow directly after the widget that gave
  // `response`. An item without an ID falls back to a fixed name that only the ID stack makes
  // distinct.
  Popup popup{ImGui::GetItemID() != 0 ? ImGui::GetCurrentWindow()->GetID(ImGui::GetItemID()) : ImGui::GetID("context"),
              std::nullopt};
  // A right click with `here` false closes the popup instead of opening it.
  if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) popup.command = here;
  else if (response.clicked) popup.command = false;
  return popup;
}

Popup on_secondary_click(const app::widgets::Response& response) { return on_secondary_click_where(response, true); }

}  // namespace context_menu

}  // namespace vyo_explorer::dock
