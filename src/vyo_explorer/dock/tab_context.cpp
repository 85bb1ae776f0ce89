#include "vyo_explorer/dock/tab_context.hpp"

#include <imgui.h>

#include <chrono>

#include "vyo_explorer/action_log/panel.hpp"
#include "vyo_explorer/background/panel.hpp"
#include "vyo_explorer/dock/empty_state.hpp"
#include "vyo_explorer/dock/image_detail_tab.hpp"
#include "vyo_explorer/dock/placement.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::dock {

std::optional<std::string> status_line(const action_log::ActionLog& log) {
  const auto& entries = log.entries();
  for (std::size_t i = entries.size(); i-- > 0;) {
    const action_log::Entry& entry = entries[i];
    if (entry.kind.tag() == action_log::Kind::Query && !entry.failed) continue;
    if (entry.actor == action_log::Actor::Mcp) return "MCP: " + entry.text;
    return entry.text;
  }
  return std::nullopt;
}

std::optional<std::string> busy_sentence(const state::AppState& app, std::optional<scene::ReconId> recon) {
  if (!recon || !app.background_task || app.background_task->target != recon) return std::nullopt;
  return app.background_task->busy_sentence();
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
      if (!app.selected_recon || app.node(*app.selected_recon) == nullptr) {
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
      (void)panels.scene.show();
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
  state::record_image_detail_changes(app.action_log, before, state::image_detail_settings(app));
}

void TabContext::show_background_task() {
  const background::panel::Outcome outcome =
      background::panel::show(app.background_task ? &*app.background_task : nullptr,
                              app.last_finished ? &*app.last_finished : nullptr, std::chrono::steady_clock::now());
  if (outcome.repaint_within) repaint = true;
}

void TabContext::show_viewer_3d(const Rect& body) {
  const ImGuiIO& io = ImGui::GetIO();
  // 1. Keys, unless a text field has the keyboard.
  if (!io.WantTextInput) viewport.handle_recon_step(app);
  const std::optional<std::string> status = status_line(app.action_log);
  const scene::SceneNode* node = app.selected_recon ? app.node(*app.selected_recon) : nullptr;
  if (node == nullptr) {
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
  viewport.show(app, in);
  viewport_drawn = true;
  viewport_body = in.body;
  if (viewport.repaint) repaint = true;
  // The display controls over the body's top-right corner.
  viewport.show_hud(app, in.body, gesture_counters, touchpad_ok);
}

}  // namespace vyo_explorer::dock
