#include <imgui.h>

#include <variant>

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/app/menus.hpp"
#include "vyo_explorer/state/camera_edits.hpp"
#include "vyo_explorer/state/point_gesture.hpp"
#include "vyo_explorer/dock_tabs/image_detail_tab.hpp"

namespace vyo_explorer {

namespace {

// The node is loaded and the point is live in its current version.
bool live_point(const state::AppState& state, scene::ReconId recon, std::uint32_t point) {
  const scene::SceneNode* node = state.node(recon);
  return node != nullptr && !node->edited().is_deleted(point);
}


}  // namespace

void App::process_pick_readback() {
  using scene_renderer::PickImage;
  using scene_renderer::PickPoint;
  // 1. Nothing copied this frame: hover and selection stay, a click stays pending.
  const std::optional<scene_renderer::ReadbackResult> readback = renderer_->read_readback_result();
  const std::optional<viewer_3d::PanelPixel> copied_at = std::exchange(readback_pixel_, std::nullopt);
  if (!readback) return;
  const std::optional<scene_renderer::PickHit>& hit = readback->hit;
  hover_depth_ = readback->depth;
  hover_target_ = viewer_3d::HoverTarget{};
  if (hit) {
    if (const auto* image = std::get_if<PickImage>(&*hit)) {
      hover_target_ = {viewer_3d::HoverTarget::CameraImage, image->recon.value, image->index};
    } else if (const auto* point = std::get_if<PickPoint>(&*hit)) {
      hover_target_ = {viewer_3d::HoverTarget::Point, point->recon.value, point->index};
    }
  }

  // 2. Hover, while the pointer is over the viewport.
  if (viewport.hover_request) {
    state.hovered_image.reset();
    state.hovered_point.reset();
    if (hit) {
      if (const auto* image = std::get_if<PickImage>(&*hit)) {
        state.hovered_image = scene::ImageRef{image->recon, image->index};
      } else if (const auto* point = std::get_if<PickPoint>(&*hit)) {
        if (live_point(state, point->recon, point->index)) state.hovered_point = state::PointRef{point->recon, point->index};
      }
    }
  }

  // 3. A click is answered only from pixels copied around it.
  if (!viewport.click_request || copied_at != viewport.click_request) return;
  const viewer_3d::PanelPixel click = *viewport.click_request;
  viewport.click_request.reset();
  const bool alt = viewport.click_alt, twice = viewport.click_double;
  const double now = ImGui::GetTime();

  // 4. Alt-click aims by depth.
  if (readback->depth && alt) {
    auto motion = dock::viewport_motion(viewport);
    viewer_3d::apply_pick_result(motion, viewport.click_rect, viewport.click_pixels_per_point, click.x, click.y,
                                 *readback->depth, now);
  }

  // 5. A click on nothing clears the selection with one row.
  if (!hit) {
    if (alt) return;
    const bool had_image = state.selected_image.has_value(), had_point = state.selected_point.has_value();
    {
      action_log::Muted muted(state.action_log);
      state.select_image(std::nullopt);
    }
    state.selected_point.reset();
    const char* text = had_image && had_point ? "Cleared selection"
                       : had_image            ? "Deselected image"
                       : had_point            ? "Deselected point"
                                              : nullptr;
    if (text != nullptr) {
      state.action_log.record_at(state.action_log.clock().wall(), action_log::Kind::Selection, std::nullopt, false,
                                 text);
    }
    return;
  }

  // 6. A point.
  if (const auto* point = std::get_if<PickPoint>(&*hit)) {
    if (!live_point(state, point->recon, point->index)) return;
    if (!twice) {
      state.select_point(point->recon, point->index);
      return;
    }
    // A double click puts the point on the bench (selecting it first), with Track View beside the view.
    state.apply_point_gesture(state::PointGesture{1, point->recon, point->index}, dock::Tab::Viewer3D);
    if (alt) return;
    const scene::WorldPoint world = scene::world_point(state.nodes, point->recon, point->index);
    auto motion = dock::viewport_motion(viewport);
    if (const auto* at = std::get_if<scene::WorldPosition>(&world)) {
      // A camera lock holds the eye where the person put it.
      if (!state.camera_lock) viewer_3d::pan_target_onto(motion, at->xyz, viewport.camera.camera.orientation, now);
    } else if (const auto* dir = std::get_if<scene::WorldDirection>(&world)) {
      viewer_3d::turn_toward_bearing(motion, dir->xyz, now);
    }
    return;
  }

  // 7. An image; a double click looks through it.
  const auto& image = std::get<PickImage>(*hit);
  state.select_image(scene::ImageRef{image.recon, image.index});
  if (!twice) return;
  // A camera being moved is committed before the view goes to another image.
  if (state.camera_lock) {
    camera_lock::LockViewport v{state.camera_lock, viewport.motion()};
    if (const camera_lock::CommitOutcome committed = camera_lock::exit_implicitly(v, state::lock_host(state))) {
      app::menu::forget_selected(scene::ReconId{*committed}, panels);
    }
  }
  const scene::SceneNode* node = state.node(image.recon);
  if (node == nullptr) return;
  auto motion = dock::viewport_motion(viewport);
  const viewer_3d::NodeFrame frame = viewer_3d::node_frame(*node);
  std::string row = viewport.camera_view ? viewer_3d::animated_switch_camera_view(motion, frame, image.index, now)
                                         : viewer_3d::enter_camera_view(motion, frame, image.index, now);
  state.action_log.record(action_log::Kind::View, std::move(row));
  request_redraw();
}

}  // namespace vyo_explorer
