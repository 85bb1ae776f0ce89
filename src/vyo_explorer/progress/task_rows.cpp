/*
 * Draws parts of a task panel: a Cancel button that can be disabled with a reason, and a clipped
 * list of stage rows. The caller passes a live snapshot and a callback that draws one row, for
 * which stage_row() can serve.
 */
#include "vyo_explorer/progress/task_rows.hpp"

#include <algorithm>

namespace vyo_explorer::progress::task_rows {

namespace ui = vyo_explorer::widgets;

std::string cancel_refusal(std::string_view operation_name) {
  return std::string(operation_name) + " cannot be cancelled: it never asks whether it should stop.";
}

bool cancel_button(std::optional<std::string_view> refusal) {
  if (refusal) return ui::button("Cancel", {.hover = *refusal, .enabled = false}).clicked;
  return ui::button("Cancel", {.hover = cancel_hover}).clicked;
}

void stage_rows(const Live& live, float row_height, const std::function<void(const Detail&, bool)>& row) {
  // With no vertical spacing the rows lie exactly `row_height` apart, as the clipper is told
  // below.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(live.details.size()), row_height);
  while (clipper.Step()) {
    for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
      const auto i = static_cast<std::size_t>(r);
      // `live.open` holds row positions, so the row's index is looked up, not its name.
      const bool open = std::find(live.open.begin(), live.open.end(), i) != live.open.end();
      row(live.details[i], open);
    }
  }
  clipper.End();
  ImGui::PopStyleVar();
}

void stage_row(std::string_view text, bool open, const ImVec4& colour, const ImVec4& second_colour) {
  ui::label(text, {.colour = colour});
  if (!open) return;
  // Keeps the marker on the text's line; ImGui would otherwise start a new one.
  ImGui::SameLine();
  ui::label("▶", {.colour = second_colour});
}

void idle_label(std::string_view text, const ui::LabelStyle& style) { ui::label(text, style); }

}  // namespace vyo_explorer::progress::task_rows
