#pragma once

// Whether the pointer is over a rectangle: one test for every panel, below the panels' layers.

#include <imgui.h>

#include "vyo_explorer/dock/dock_state.hpp"

namespace vyo_explorer::dock {

// The context's latest pointer position is known and lies inside the rectangle, edges included.
bool pointer_in_rect(const ImGuiContext* context, const Rect& rect);

}  // namespace vyo_explorer::dock
