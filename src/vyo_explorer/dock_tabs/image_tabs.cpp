// The Image Browser and Camera Intrinsics tabs: each panel drawn with what it reads of the state, and its
// answer carried out through the state.

#include <imgui.h>

#include "vyo_explorer/prompts/image_menu.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/dock_tabs/image_detail_tab.hpp"
#include "vyo_explorer/dock_tabs/tab_context.hpp"
#include "vyo_explorer/image_detail/intrinsics/controls.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::dock {

namespace {

namespace w = vyo_explorer::widgets;

// Keeps the order and any repeats of what the node returns, narrowing each index to 32 bits. The
// track is read from edited(), while show_image_browser takes its image count from recon().
std::vector<std::uint32_t> track_images(const scene::SceneNode& node, std::uint32_t point) {
  std::vector<std::uint32_t> out;
  for (const std::size_t i : node.edited().track_image_indices(point)) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

}  // namespace

// Works in two halves: first everything the strip needs is gathered into one ShowInputs, then the
// answers in the response are applied to the state. A reconstruction must be selected before the
// call, since selected_recon is dereferenced unchecked. The id is copied, so a selection change
// among the answers does not redirect the later ones.
void TabContext::show_image_browser() {
  const scene::ReconId id = *app.selected_recon;
  app.refresh_index_files(id);
  const std::optional<image_menu::ImageMenu> menu = app.image_menu(id);
  const scene::SceneNode* node = app.node(id);
  if (node == nullptr) return;
  const std::size_t n = node->recon().image_count();
  if (app.nodes.size() > 1) {
    w::label(node->label);
    ImGui::SameLine();
    w::label("(" + std::to_string(n) + " images)");
  }
  // An image index means something only within its own reconstruction, so a selection or hover
  // belonging to another one is left out of the inputs.
  const auto here = [&](const auto& ref) { return ref && ref->recon == id; };
  std::vector<std::uint32_t> selected_point, hovered_point;
  if (app.selected_point && app.selected_point->first == id) selected_point = track_images(*node, app.selected_point->second);
  // When the hovered point is also the selected one, its images are passed once, as the selection,
  // and the hovered list stays empty.
  if (app.hovered_point && app.hovered_point->first == id && app.hovered_point != app.selected_point)
    hovered_point = track_images(*node, app.hovered_point->second);
  const std::vector<std::uint32_t> siblings = scene::camera_sibling_images(*node, app.selected_camera);

  image_browser::ShowInputs in;
  in.recon = &node->recon();
  in.id = id;
  in.thumbnails = node->thumbnails.get();
  if (here(app.selected_image)) in.selected = app.selected_image->index;
  in.selected_point_images = selected_point;
  in.hovered_point_images = hovered_point;
  in.camera_siblings = siblings;
  if (here(app.hovered_image)) in.hovered_image = app.hovered_image->index;
  if (viewport.camera_view && viewport.camera_view->recon == id.value) in.looked_through = viewport.camera_view->image;
  if (scroll) {
    in.wheel = {scroll->delta.x, scroll->delta.y, std::uint8_t(scroll->line_units ? 1 : 0), scroll->ignore};
  }
  if (menu) {
    // The lambda holds the local menu by reference, so it must not be called after this function
    // returns. The chosen action travels through the browser as a single byte and is cast back to
    // ImageMenuAction when the answer is applied.
    in.menu = [&menu](std::uint32_t image) -> std::optional<std::uint8_t> {
      if (const auto action = image_menu::show(image, *menu)) return static_cast<std::uint8_t>(*action);
      return std::nullopt;
    };
  }
  in.log = &app.action_log;
  in.textures = textures != nullptr ? textures : &panels.memory_textures;

  const image_browser::ImageBrowserResponse r = panels.image_browser.show(in);
  if (r.repaint) repaint = true;
  if (r.select) app.select_image(scene::ImageRef{id, *r.select});
  if (r.look_through) look_through_toward(app, viewport, id, *r.look_through);
  // A camera being moved keeps its view: only the selection follows the browser then.
  if (r.follow && viewport.camera_view && !app.camera_lock) {
    // The answers applied above can change the state, so the node is looked up again and the index
    // checked against its present count: with 5 images, 0 to 4 pass and 5 is ignored.
    if (const scene::SceneNode* now = app.node(id); now != nullptr && *r.follow < now->recon().image_count()) {
      viewer_3d::ViewportMotion motion = viewport_motion(viewport);
      viewer_3d::switch_camera_view(motion, viewer_3d::node_frame(*now), *r.follow);
    }
  }
  if (r.menu_action) {
    apply_image_menu_action(app, viewport, panels, id, r.menu_action->first,
                            static_cast<ImageMenuAction>(r.menu_action->second));
  }
  // Over the strip but between images, hovered is empty and the hovered image is cleared. With the
  // pointer elsewhere, both hovers stay as other panels left them.
  if (r.strip_hovered) {
    app.hovered_image = r.hovered ? std::optional<scene::ImageRef>(scene::ImageRef{id, *r.hovered}) : std::nullopt;
    app.hovered_point.reset();
  }
}

// The camera and the image are filtered separately by reconstruction, so the panel may receive
// both, one or neither. Needs a selected reconstruction, as the browser does.
void TabContext::show_camera_intrinsics() {
  const scene::ReconId id = *app.selected_recon;
  const scene::SceneNode* node = app.node(id);
  if (node == nullptr) return;
  std::optional<std::uint32_t> camera, image;
  if (app.selected_camera && app.selected_camera->recon == id) camera = app.selected_camera->camera;
  if (app.selected_image && app.selected_image->recon == id) image = app.selected_image->index;
  const intrinsics_detail::IntrinsicsDetailResponse r = panels.intrinsics.show(*node, camera, image);
  if (r.pointer_over) {
    app.hovered_image.reset();
    app.hovered_point.reset();
  }
  if (r.image_to_select) app.select_image(*r.image_to_select);
  if (r.camera_to_refit) app.open_refit_spline(r.camera_to_refit->recon, r.camera_to_refit->camera);
}

const image_detail::intrinsics::CameraLayer* ImageDetail::shared_layer(const state::IntrinsicsOverlay& settings,
                                                                       const std::optional<IntrinsicsLayer>& layer) {
  // Null means there is no camera to draw for, so callers must test the result. Otherwise it
  // points at the layer camera_layer returns, which the caller does not own.
  if (!layer || layer->record == nullptr) return nullptr;
  return &camera_layer(layer->camera, *layer->record, settings.grid_cols);
}

}  // namespace vyo_explorer::dock
