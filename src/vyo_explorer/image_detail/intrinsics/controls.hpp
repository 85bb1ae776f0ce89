#pragma once

// The camera layer's controls on Image Detail's toolbar row: the "Intrinsics" switch and the ⚙ menu with
// the layer's settings. They edit the settings in the application state directly.

#include "vyo_explorer/image_detail/intrinsics/layer.hpp"
#include "vyo_explorer/state/photograph_requests.hpp"

namespace vyo_explorer::image_detail::intrinsics::controls {

using Settings = state::IntrinsicsOverlay;

// "×5", or "Auto (×{auto})" with a layer, else "Auto".
std::string scale_choice_text(const Settings& settings, const CameraLayer* layer);

// The "Intrinsics" checkbox and the ⚙ button (disabled while the layer is hidden); inside a menu the ⚙
// is a submenu.
void show_intrinsics_controls(Settings& settings, const CameraIntrinsics* camera, const CameraLayer* layer,
                              bool inside_menu = false);
// The ⚙ button alone (disabled while the layer is hidden) and its popup; inside a menu a submenu.
void show_gear(Settings& settings, const CameraIntrinsics* camera, const CameraLayer* layer, bool inside_menu = false);
// The popup's rows.
void settings_popup(Settings& settings, const CameraIntrinsics* camera, const CameraLayer* layer);

}  // namespace vyo_explorer::image_detail::intrinsics::controls
