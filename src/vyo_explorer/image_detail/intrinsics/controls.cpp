/*
 * Draws the switch for the intrinsics layer and the settings behind its gear, writing each choice
 * straight into the caller's Settings. The switch comes first and enables the gear, which opens
 * the same settings as a submenu or as a popup. The camera decides whether distortion settings
 * appear, and the layer, when there is one, supplies the automatic scale and the figures at the
 * end.
 */
#include "vyo_explorer/image_detail/intrinsics/controls.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <array>

#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::image_detail::intrinsics::controls {

namespace w = vyo_explorer::widgets;

namespace {

// The chosen entry is found by exact comparison of floats. That works because choosing one stores
// the value from this very table.
constexpr std::array<float, 7> FIXED_SCALES = {1, 2, 3, 5, 10, 20, 50};
// A column count outside this list still shows as the closed text, but no entry is marked as
// chosen.
constexpr std::array<std::uint32_t, 5> GRID_CHOICES = {8, 12, 16, 24, 32};

// A drop-down under a fixed widget id, recorded for the widget listing with its closed text as value.
bool begin_choice(const char* id, float width, const std::string& closed) {
  ImGui::SetNextItemWidth(width);
  // When this returns true the caller must call EndCombo, and must not call it otherwise.
  const bool open = ImGui::BeginCombo(id, closed.c_str());
  if (w::Registry* registry = w::current_registry()) {
    w::Record record;
    record.id = ImGui::GetItemID();
    record.window = ImGui::GetCurrentWindow()->Name;
    record.name = id;
    record.label = std::string(w::visible_label(id));
    record.role = w::Role::Button;
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    record.rect = {min.x, min.y, max.x - min.x, max.y - min.y};
    record.value = closed;
    record.hovered = ImGui::IsItemHovered();
    registry->add(std::move(record));
  }
  return open;
}

}  // namespace

std::string scale_choice_text(const Settings& s, const CameraLayer* layer) {
  if (s.distortion_scale) return "×" + scale_text(*s.distortion_scale);
  // The automatic scale belongs to a layer, so without one the number is left out.
  return layer ? "Auto (×" + scale_text(layer->auto_scale) + ")" : std::string("Auto");
}

void settings_popup(Settings& s, const CameraIntrinsics* camera, const CameraLayer* layer) {
  // An invisible item that keeps the popup at least 230 wide, however short its contents are.
  ImGui::Dummy(ImVec2(230, 0));
  (void)w::checkbox("Axes", s.axes);
  (void)w::checkbox("Iso-angle rings", s.rings);
  // What follows concerns distortion alone, so a missing camera and one without distortion both
  // end here.
  if (camera == nullptr || !camera->has_distortion()) {
    w::label("No distortion", {}, {.enabled = false});
    return;
  }
  (void)w::checkbox("Distortion field", s.distortion);
  ImGui::SameLine();
  const std::string closed = scale_choice_text(s, layer);
  if (begin_choice("##intrinsics_distortion_scale", 96, closed)) {
    // With a fixed scale chosen, the closed text names that scale, so the text of the Auto entry
    // is built from default settings instead. The temporary string lives until the whole condition
    // is evaluated, which covers the call that reads it.
    if (ImGui::Selectable(closed.starts_with("Auto") ? closed.c_str() : scale_choice_text(Settings{}, layer).c_str(),
                          !s.distortion_scale))
      s.distortion_scale.reset();
    for (const float k : FIXED_SCALES) {
      // An empty optional equals no number, so under Auto none of these is marked.
      if (ImGui::Selectable(("×" + scale_text(k)).c_str(), s.distortion_scale == k)) s.distortion_scale = k;
    }
    ImGui::EndCombo();
  }
  ImGui::AlignTextToFramePadding();
  w::label("Grid density");
  ImGui::SameLine();
  if (begin_choice("##intrinsics_grid_cols", 64, std::to_string(s.grid_cols))) {
    for (const std::uint32_t g : GRID_CHOICES)
      if (ImGui::Selectable(std::to_string(g).c_str(), s.grid_cols == g)) s.grid_cols = g;
    ImGui::EndCombo();
  }
  // The figures below are read from the layer.
  if (layer == nullptr) return;
  ImGui::Separator();
  w::label(fmt::format("max displacement {:.1f} px", layer->max_displacement));
  if (layer->domain_limit && layer->outside > 0) {
    w::label(fmt::format("inside {:.1f}°; {} of {} nodes extrapolated", *layer->domain_limit, layer->outside,
                         layer->node_count),
             {.weak = true});
  }
}

// Inside a menu a submenu is used, as it stays part of the open menu. Elsewhere a button opens a
// popup of its own.
void show_gear(Settings& s, const CameraIntrinsics* camera, const CameraLayer* layer, bool inside_menu) {
  if (inside_menu) {
    if (ImGui::BeginMenu("⚙##intrinsics_settings", s.enabled)) {
      settings_popup(s, camera, layer);
      ImGui::EndMenu();
    }
    return;
  }
  if (w::button("⚙##intrinsics_settings", {.enabled = s.enabled}).clicked) ImGui::OpenPopup("intrinsics_settings_popup");
  // Asked for in each frame, not just after the click, since an open popup must be submitted again
  // every frame. The name has to match the one opened above.
  if (ImGui::BeginPopup("intrinsics_settings_popup")) {
    settings_popup(s, camera, layer);
    ImGui::EndPopup();
  }
}

void show_intrinsics_controls(Settings& s, const CameraIntrinsics* camera, const CameraLayer* layer, bool inside_menu) {
  (void)w::checkbox("Intrinsics", s.enabled);
  ImGui::SameLine();
  // Drawn after the checkbox, so a change of the switch enables or disables the gear in the same
  // frame.
  show_gear(s, camera, layer, inside_menu);
}

}  // namespace vyo_explorer::image_detail::intrinsics::controls
