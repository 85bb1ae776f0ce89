#pragma once

#include <cstdint>
#include <optional>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/dock/context_menu.hpp"
#include "vyo_explorer/dock_tabs/panels.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/viewer_3d/viewer_3d.hpp"

// The Image Detail tab's toolbar, the per-image menu's actions and the context menus panels open with a
// secondary click.
namespace vyo_explorer::dock {

// The viewport's camera, view and animation as the camera moves take them.
viewer_3d::ViewportMotion viewport_motion(viewer_3d::Viewer3D& viewport);

// The panels forget what they cached of the node, after its version changed behind their backs.
void node_cache_reset(Panels& panels, scene::ReconId id);

// The camera of the selected image, for the toolbar's intrinsics controls.
struct ToolbarCamera {
  scene::ReconId recon;
  std::uint32_t index = 0;
  const orvane_core::camera::intrinsics::CameraIntrinsics* record = nullptr;
};

// "Overlay:" and its combo box, the feature filters while an overlay is shown, and "Intrinsics" with
// the intrinsics layer's controls, enabled while it is ticked.
void show_overlay_toolbar_row(state::AppState& app, ImageDetail* panel = nullptr,
                              std::optional<ToolbarCamera> camera = std::nullopt);

// The sentence that makes the node's bench view-only while it keeps its patches in .sift files.
std::optional<std::string> sift_bench_refusal(const scene::SceneNode& node);

// How many of the image's .sift features the overlay needs: up to its highest observed feature, or the
// maximum when that is larger; none asks for every feature.
std::optional<std::uint64_t> sift_feature_count(const orvane_core::reconstruction::ZuvoReconstruction& recon,
                                                std::uint32_t image, state::OverlayMode mode,
                                                std::optional<std::uint32_t> max_features);

// The Image Detail tab: the one-shot request, the toolbar, the panel and its answers. `body` is the
// tab's body in the dock being drawn; `scroll` and `gestures` are the frame's wheel record and platform
// gestures. True when another frame is wanted (a photograph is loading).
bool show_image_detail_tab(state::AppState& app, viewer_3d::Viewer3D& viewport, Panels& panels,
                           std::optional<Rect> body, const orvane_progress::Progress& progress = {},
                           std::optional<viewer_3d::ScrollInput> scroll = std::nullopt,
                           std::span<const viewer_3d::GestureEvent> gestures = {});

// The per-image menu's entries, in order.
using ImageMenuAction = image_menu::Action;

// Carries out one entry of the per-image menu; a refusal is one failed row of the action's kind.
void apply_image_menu_action(state::AppState& app, viewer_3d::Viewer3D& viewport, Panels& panels,
                             scene::ReconId recon, std::uint32_t image, ImageMenuAction action);


}  // namespace vyo_explorer::dock
