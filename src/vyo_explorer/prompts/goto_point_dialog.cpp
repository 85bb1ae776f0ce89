/*
 * Draws the Go to Point window and turns the typed text into a node id and point index. It is
 * called once per frame; whether it is open, the text, the last refusal and the focus requests
 * live in the dialog object between frames. Drawing only notes whether the person submitted or
 * cancelled, and the decision follows after the window has ended. A refused text leaves the window
 * open with the reason shown from the next frame on.
 */
#include "vyo_explorer/state/goto_point_dialog.hpp"

#include <imgui.h>

#include <utility>

#include "vyo_explorer/prompts/prompts.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/document/point_query.hpp"

namespace vyo_explorer::goto_point {

namespace {

namespace w = vyo_explorer::widgets;

// Empty text counts as blank too, since the search finds nothing in it.
bool goto_text_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

}  // namespace

// `text` is left alone on purpose, so reopening the dialog offers what was typed last.
void GotoPointDialog::close() {
  open = false;
  error.reset();
  request_focus = false;
  cursor_to_end = false;
}

std::optional<std::pair<scene::ReconId, std::uint32_t>> GotoPointDialog::show(std::span<const scene::SceneNode> nodes,
                                                                              std::optional<scene::ReconId> selected) {
  if (!open) return std::nullopt;
  const ImGuiViewport* screen = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(screen->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  bool window_open = true;
  bool submitted = false, cancelled = false;
  if (ImGui::Begin("Go to Point", &window_open,
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                       ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
    w::label("Point index, or full ID with hash:");
    // Taken before the field is drawn, because the field overwrites `text` in the same frame that
    // Escape is pressed.
    const std::string before = text;
    vyo_explorer::prompts::hinted_field("##goto_point_text", text,
                               {.hint = GOTO_POINT_HINT,
                                .width = 280.0f,
                                .take_focus = std::exchange(request_focus, false),
                                .cursor_to_end = &cursor_to_end});
    const bool escape = vyo_explorer::prompts::escape_pressed();
    // The field puts back its starting text on Escape; closing keeps what was typed.
    if (escape) text = before;
    // IsItemDeactivated asks about the item drawn last, so this has to come before the next label.
    // Losing the focus by a click elsewhere also deactivates the field; the Enter check keeps that
    // from submitting.
    if (ImGui::IsItemDeactivated() && vyo_explorer::prompts::enter_pressed()) submitted = true;
    w::label(GOTO_POINT_NOTE, {.weak = true});
    if (error) {
      ImGui::Dummy(ImVec2(0, 4));
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 280.0f);
      w::label(*error, {.colour = ImVec4(0.95f, 0.35f, 0.35f, 1.0f)});
      ImGui::PopTextWrapPos();
    }
    ImGui::Dummy(ImVec2(0, 8));
    const bool can_go = !goto_text_blank(text);
    if (w::button("Go", {.hover = can_go ? "" : "Type a point index or ID first", .enabled = can_go}).clicked) {
      submitted = true;
    }
    ImGui::SameLine();
    if (w::button("Cancel").clicked) cancelled = true;
    if (escape) cancelled = true;
  }
  // ImGui wants End for every Begin, even when Begin returned false.
  ImGui::End();
  if (!window_open || cancelled) {
    close();
    return std::nullopt;
  }
  // Go is disabled for blank text, but Enter can still arrive here with it.
  if (!submitted || goto_text_blank(text)) return std::nullopt;
  auto query = parse_point_query(text);
  if (!query) {
    error = std::move(query.error());
    // Enter or the click on Go took the focus from the field; this gives it back in the next
    // frame.
    request_focus = true;
    return std::nullopt;
  }
  auto found = resolve_point_query(nodes, selected, *query);
  if (!found) {
    error = std::move(found.error());
    request_focus = true;
    return std::nullopt;
  }
  close();
  return *found;
}

}  // namespace vyo_explorer::goto_point
