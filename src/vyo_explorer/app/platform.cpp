/*
 * Converts trackpad pans into wheel events, and separately packs the wheel movement ImGui gathered
 * for the frame into the viewport's scroll input; no state is kept between calls.
 */
#include "vyo_explorer/app/platform.hpp"

#include <imgui_internal.h>

namespace vyo_explorer::app::platform {

std::vector<WheelEvent> gesture_scroll_events(std::span<const viewer_3d::GestureEvent> gestures,
                                              const viewer_3d::Modifiers& modifiers) {
  std::vector<WheelEvent> out;
  for (const viewer_3d::GestureEvent& g : gestures) {
    if (g.kind != viewer_3d::GestureEvent::Pan) continue;
    // Only the horizontal sign flips: a pan with a = 3 and b = 5 gives delta (-3, 5).
    out.push_back(WheelEvent{{static_cast<float>(-g.a), static_cast<float>(g.b)}, false, true, modifiers});
  }
  return out;
}

std::vector<WheelEvent> frame_gesture_wheel(std::span<const viewer_3d::GestureEvent> gestures,
                                            const viewer_3d::Modifiers& modifiers) {
  // Only this wrapper drops pans; a direct call to gesture_scroll_events still returns them with
  // the modifier held.
  if (modifiers.ctrl_or_command()) return {};
  return gesture_scroll_events(gestures, modifiers);
}

viewer_3d::ScrollInput scroll_input(const ImGuiIO& io, bool gestures_on, bool gestures_pending) {
  viewer_3d::ScrollInput s;
  s.delta = ImVec2(io.MouseWheelH, io.MouseWheel);
  // Dear ImGui sums the frame's wheel in notches.
  s.line_units = true;
  if (s.delta.x != 0.0f || s.delta.y != 0.0f) s.modifiers = viewer_3d::modifiers_from_io(io);
  // Both flags must be true; delta stays filled in even then, so a reader has to check ignore
  // first.
  s.ignore = gestures_on && gestures_pending;
  return s;
}

}  // namespace vyo_explorer::app::platform
