#pragma once

// A menu-style popup opened by a secondary click on the widget drawn last.

#include <imgui.h>

#include <optional>

#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::dock {

namespace context_menu {

// A menu-style popup attached to a widget, with what this frame asks of it.
struct Popup {
  ImGuiID id = 0;
  std::optional<bool> command;  // true: open, false: close, none: keep the toolkit's state
  // Applies the command and begins the popup; when it gives true the caller fills it and ends it with
  // ImGui::EndPopup().
  bool begin() const;
};

// For the widget drawn last: a secondary click opens its menu, a primary click closes it.
Popup on_secondary_click(const vyo_explorer::widgets::Response& response);
// The same, except that a secondary click opens the menu only when `here` holds and closes it otherwise.
Popup on_secondary_click_where(const vyo_explorer::widgets::Response& response, bool here);

}  // namespace context_menu

}  // namespace vyo_explorer::dock
