#include "vyo_explorer/intrinsics_detail/parameters.hpp"

#include <imgui.h>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/intrinsics_detail/format.hpp"

namespace vyo_explorer::intrinsics_detail::parameters {

namespace w = vyo_explorer::widgets;

namespace {

// A striped two-column grid, 12 points between columns and 2 between rows; false when not drawn. With
// `wrapped_values` the value column takes the rest of the panel, and values wrap at its edge.
bool begin_grid(const char* id, bool wrapped_values = false) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0f, 1.0f));
  const bool open = ImGui::BeginTable(id, 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit);
  if (!open) ImGui::PopStyleVar();
  if (open && wrapped_values) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
  }
  return open;
}

void end_grid() {
  ImGui::EndTable();
  ImGui::PopStyleVar();
}

}  // namespace

void show_parameters(const orvane_core::camera::intrinsics::CameraIntrinsics& camera) {
  w::label("Parameters");
  if (!begin_grid("intrinsics_parameters")) return;
  for (const auto& [name, value] : camera.parameters()) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    format::mono_label(name);
    ImGui::TableSetColumnIndex(1);
    format::mono_label(format::parameter(name, value));
  }
  end_grid();
}

void show_derived(const orvane_core::camera::intrinsics::CameraIntrinsics& camera, const derived::Derived& d) {
  w::label("Derived");
  if (!begin_grid("intrinsics_derived", true)) return;
  for (const derived::Row& row : derived::rows(camera, d)) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    w::label(row.label);
    ImGui::TableSetColumnIndex(1);
    ImGui::PushFont(format::monospace_font());
    ImGui::PushTextWrapPos(0.0f);
    w::label(row.value, {}, {.hover = row.tooltip});
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
  }
  end_grid();
}

void show_k(const orvane_core::camera::intrinsics::CameraIntrinsics& camera) {
  w::label("K");
  format::Matrix k;
  for (const auto& r : camera.intrinsic_matrix()) k.push_back({r[0], r[1], r[2]});
  format::matrix_grid("intrinsics_k", k);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::SetWindowFontScale(0.9f);
  w::label(K_NOTE, {.weak = true});
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopTextWrapPos();
}

}  // namespace vyo_explorer::intrinsics_detail::parameters
