#pragma once

// The input the 3-D viewport reads beside Dear ImGui's own state: the frame's wheel input as the GUI
// pass sums it, the touchpad gestures, and the logical keys the bindings use.

#include <imgui.h>

#include <cstdint>

namespace vyo_explorer::viewer_3d {

// Modifiers of one input event. `command` is the platform's command key (Ctrl here), `mac_cmd` the
// Mac's Command key.
struct Modifiers {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool mac_cmd = false;
  bool command = false;

  bool ctrl_or_command() const { return ctrl || command || mac_cmd; }
  bool any() const { return alt || ctrl || shift || mac_cmd || command; }
};

// The frame's wheel input.
struct ScrollInput {
  ImVec2 delta{0.0f, 0.0f};  // points, or notches with `line_units`; the sum of the frame's deltas
  bool line_units = false;   // the delta counts wheel notches
  Modifiers modifiers;       // of the last wheel event
  bool ignore = false;       // touchpad gestures are pending: the gesture list carries this input
};

// One touchpad gesture: a pan by (a, b) points, or a magnify by the scale a.
struct GestureEvent {
  enum : std::uint32_t { Pan = 0, Magnify = 1 };
  std::uint32_t kind = Pan;
  double a = 0.0;
  double b = 0.0;
};

// The wheel input of Dear ImGui's frame: notches (positive scrolls up) with the held modifiers.
ScrollInput scroll_from_io(const ImGuiIO& io);

// The held modifiers as Dear ImGui reports them.
Modifiers modifiers_from_io(const ImGuiIO& io);

// Logical keys, as indexes into Dear ImGui's KeysDown (the GLFW key codes its GLFW backend uses).
namespace keys {
inline constexpr int A = 'A', D = 'D', E = 'E', F = 'F', Q = 'Q', R = 'R', S = 'S', W = 'W', Z = 'Z';
inline constexpr int Comma = 44, Period = 46, OpenBracket = 91, CloseBracket = 93, Home = 268;
}  // namespace keys

// The field-of-view clamp of the bindings: 5° to 160°.
inline constexpr double kMinFov = 0.08726646259971647;
inline constexpr double kMaxFov = 2.792526803190927;

}  // namespace vyo_explorer::viewer_3d
