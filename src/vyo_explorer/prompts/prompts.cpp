#include "vyo_explorer/prompts/prompts.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <utility>

namespace vyo_explorer::prompts {

namespace {

// Puts the cursor after the text once, on a frame the field is being edited, with the whole text
// selected: what is typed next replaces the prefilled or kept text instead of running on from it.
int prompt_field_cursor_to_end(ImGuiInputTextCallbackData* data) {
  auto* pending = static_cast<bool*>(data->UserData);
  if (pending != nullptr && *pending) {
    data->SelectionStart = 0;
    data->CursorPos = data->SelectionEnd = data->BufTextLen;
    *pending = false;
  }
  return 0;
}

bool prompt_key_pressed(ImGuiKey key) {
  const int index = ImGui::GetKeyIndex(key);
  return index >= 0 && ImGui::IsKeyPressed(index, false);
}

}  // namespace

bool enter_pressed() { return prompt_key_pressed(ImGuiKey_Enter) || prompt_key_pressed(ImGuiKey_KeyPadEnter); }
bool escape_pressed() { return prompt_key_pressed(ImGuiKey_Escape); }

widgets::Response hinted_field(std::string_view label, std::string& text, const FieldOptions& options) {
  if (options.take_focus) ImGui::SetKeyboardFocusHere();
  if (options.width > 0.0f) ImGui::SetNextItemWidth(options.width);
  const bool to_end = options.cursor_to_end != nullptr && *options.cursor_to_end;
  const std::string name(label), hint(options.hint);
  // A field that takes the keyboard now selects its text as it starts, before this frame's typing lands:
  // selecting it afterwards would swallow the first key typed into the dialog.
  const bool editing = ImGui::GetActiveID() == ImGui::GetID(name.c_str());
  const ImGuiInputTextFlags flags =
      !to_end ? 0 : editing ? ImGuiInputTextFlags_CallbackAlways : ImGuiInputTextFlags_AutoSelectAll;
  const bool changed =
      ImGui::InputTextWithHint(name.c_str(), hint.c_str(), &text, flags,
                               to_end && editing ? prompt_field_cursor_to_end : nullptr, options.cursor_to_end);
  if (to_end && !editing && ImGui::IsItemActive()) *options.cursor_to_end = false;
  widgets::Response r;
  r.changed = changed;
  r.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  r.active = ImGui::IsItemActive();
  r.focused = ImGui::IsItemFocused();
  r.drag_ended = ImGui::IsItemDeactivatedAfterEdit();
  if (widgets::Registry* registry = widgets::current_registry()) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
    widgets::Record rec;
    rec.id = g.LastItemData.ID;
    rec.window = g.CurrentWindow != nullptr ? g.CurrentWindow->Name : "";
    rec.name = name;
    rec.label = std::string(widgets::visible_label(name));
    rec.role = widgets::Role::TextInput;
    rec.rect = widgets::Rect{min.x, min.y, size.x, size.y};
    rec.value = text;
    rec.hovered = r.hovered;
    registry->add(std::move(rec));
  }
  return r;
}

}  // namespace vyo_explorer::prompts

namespace vyo_explorer::close_prompt {

namespace w = vyo_explorer::widgets;

std::size_t bench_items(const scene::SceneNode& node) {
  const auto& bench = node.history.current_version().bench;
  return bench ? bench->size() : 0;
}

bool would_lose_work(const state::AppState& app, const scene::SceneNode& node) {
  return app.is_dirty(node) || bench_items(node) > 0;
}

bool any_would_lose_work(const state::AppState& app) {
  for (const scene::SceneNode& node : app.nodes) {
    if (would_lose_work(app, node)) return true;
  }
  return false;
}

std::string ClosePrompt::message() const {
  std::string text;
  if (labels.size() == 1) {
    text = labels.front() + " has changes that are not on disk.";
  } else if (labels.size() > 1) {
    text = fmt::format("{} reconstructions have changes that are not on disk: {}.", labels.size(),
                       fmt::join(labels, ", "));
  }
  // Saving keeps no bench item: say so before they go.
  for (const auto& [label, count] : benches) {
    if (!text.empty()) text += ' ';
    text += fmt::format("The {} bench {} of {} {} not kept in the file and will be lost.", count,
                        count == 1 ? "item" : "items", label, count == 1 ? "is" : "are");
  }
  return text;
}

Choice ClosePrompt::show() const {
  Choice choice = Choice::None;
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 36.0f);
  w::label(message());
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 8));
  if (w::button("Save").clicked) choice = Choice::Save;
  ImGui::SameLine();
  if (w::button("Don't Save").clicked) choice = Choice::DontSave;
  ImGui::SameLine();
  if (w::button("Cancel").clicked) choice = Choice::Cancel;
  if (vyo_explorer::prompts::escape_pressed()) choice = Choice::Cancel;
  return choice;
}

}  // namespace vyo_explorer::close_prompt

namespace vyo_explorer::state {

void SaveMinimalPrompt::show() {
  namespace w = vyo_explorer::widgets;
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 36.0f);
  w::label("Writing a minimal copy of " + label + " to " + path.string() + ".");
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 8));
  w::label("Workspace path recorded in the copy:");
  ImGui::SameLine();
  vyo_explorer::prompts::hinted_field("##workspace_path", workspace_path,
                             {.hint = "(none recorded)", .width = 320.0f, .take_focus = std::exchange(request_focus, false)});
  // Enter counts only as the key that ends the editing, not as a press elsewhere.
  if (ImGui::IsItemDeactivated() && vyo_explorer::prompts::enter_pressed()) confirm = true;
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 36.0f);
  w::label(std::string("The path a reader walks from the copy's own directory to reach the workspace: ") + "\".\"" +
               " for a copy that sits inside it. It starts at the path measured to where the copy is going, so "
               "change it only for a copy that will live somewhere else. Leave it empty to record no path, and the "
               "reader falls back to the workspace holding the file.",
           {.weak = true});
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 8));
  if (w::button("Save").clicked) confirm = true;
  ImGui::SameLine();
  if (w::button("Cancel").clicked) cancel = true;
  if (vyo_explorer::prompts::escape_pressed()) cancel = true;
}

}  // namespace vyo_explorer::state

namespace vyo_explorer::demo_prompt {

Choice show(std::uint32_t& point_count) {
  namespace w = vyo_explorer::widgets;
  Choice choice;
  w::label("Number of points:");
  ImGui::SameLine();
  int count = static_cast<int>(std::clamp(point_count, MIN_POINTS, MAX_POINTS));
  w::drag_int("##demo_points", count, 10.0f, int(MIN_POINTS), int(MAX_POINTS));
  // Typed values are held to the range too, not only dragged ones.
  point_count = static_cast<std::uint32_t>(std::clamp(count, int(MIN_POINTS), int(MAX_POINTS)));
  ImGui::Dummy(ImVec2(0, 8));
  choice.load = w::button("Load").clicked;
  ImGui::SameLine();
  choice.cancel = w::button("Cancel").clicked;
  // The keys answer the dialog while it has the keyboard; the rest of the viewer keeps its own.
  if (ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) {
    if (vyo_explorer::prompts::enter_pressed()) choice.load = true;
    if (vyo_explorer::prompts::escape_pressed()) choice.cancel = true;
  }
  return choice;
}

}  // namespace vyo_explorer::demo_prompt
