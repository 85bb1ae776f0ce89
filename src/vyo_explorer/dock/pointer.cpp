/*
 * Tests the mouse position stored in an ImGui context against a rectangle; a null context or an
 * unknown position counts as outside.
 */
#include "vyo_explorer/dock/pointer.hpp"

#include <imgui_internal.h>

namespace vyo_explorer::dock {

bool pointer_in_rect(const ImGuiContext* context, const Rect& rect) {
  if (context == nullptr) return false;
  const ImVec2 p = context->IO.MousePos;
  if (!ImGui::IsMousePosValid(&p)) return false;
  return rect.min[0] <= p.x && p.x <= rect.max[0] && rect.min[1] <= p.y && p.y <= rect.max[1];
}

}  // namespace vyo_explorer::dock
