#pragma once

// What the window layer of the platform adds to the GUI pass: trackpad gestures as wheel input, and
// whether the pointer is over a rectangle. On Linux the window library reports no gestures.

#include <imgui.h>

#include <array>
#include <span>
#include <vector>

#include "vyo_explorer/dock/dock_state.hpp"
#include "vyo_explorer/dock/pointer.hpp"
#include "vyo_explorer/viewer_3d/input.hpp"

namespace vyo_explorer::app::platform {

struct WheelEvent {
  std::array<float, 2> delta{};
  bool line_units = false;  // false: points
  bool moving = true;       // the gesture's moving phase
  viewer_3d::Modifiers modifiers;
};

// One wheel event per pan gesture, in order, with delta (−dx, dy) in points; other gestures are skipped.
std::vector<WheelEvent> gesture_scroll_events(std::span<const viewer_3d::GestureEvent> gestures,
                                              const viewer_3d::Modifiers& modifiers);

// The wheel events to add to the frame's input: the pan gestures, unless Ctrl or Command is held.
std::vector<WheelEvent> frame_gesture_wheel(std::span<const viewer_3d::GestureEvent> gestures,
                                            const viewer_3d::Modifiers& modifiers);

// The frame's wheel input for the viewport: the frame's wheel delta, its modifiers only when it has one,
// and ignored while touchpad gestures are pending and switched on.
viewer_3d::ScrollInput scroll_input(const ImGuiIO& io, bool gestures_on, bool gestures_pending);

// The GUI pass's pointer test; the panels below the application call it through the dock layer.
using dock::pointer_in_rect;

}  // namespace vyo_explorer::app::platform
