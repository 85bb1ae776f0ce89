/*
 * Turns this frame's clicks on the last drawn widget into an open, close or leave-alone command,
 * which begin() then applies to a Dear ImGui popup.
 */
#include "vyo_explorer/dock/context_menu.hpp"

#include <imgui_internal.h>

namespace vyo_explorer::dock {

namespace context_menu {

bool Popup::begin() const {
  if (command == true) ImGui::OpenPopupEx(id);
  const bool shown = ImGui::BeginPopupEx(id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                                 ImGuiWindowFlags_NoSavedSettings);
  // Still returns true on the closing frame: the popup has begun, so the caller has to end it.
  if (shown && command == false) ImGui::CloseCurrentPopup();
  return shown;
}

Popup on_secondary_click_where(const vyo_explorer::widgets::Response& response, bool here) {
  // An item without an id falls back to the id of "context".
  Popup popup{ImGui::GetItemID() != 0 ? ImGui::GetCurrentWindow()->GetID(ImGui::GetItemID()) : ImGui::GetID("context"),
              std::nullopt};
  if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) popup.command = here;
  else if (response.clicked) popup.command = false;
  return popup;
}

Popup on_secondary_click(const vyo_explorer::widgets::Response& response) {
  return on_secondary_click_where(response, true);
}

}  // namespace context_menu

}  // namespace vyo_explorer::dock
