#pragma once

// The pieces the viewport's display controls are built from: collapsible sections whose open state
// Dear ImGui keeps, and check boxes and sliders whose changes become keyed Display rows.

#include <functional>
#include <string_view>

#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::viewer_3d::hud {

// Content width of the open panel and the width of its sliders, points.
inline constexpr float kContentWidth = 220.0f;
inline constexpr float kSliderWidth = 78.0f;
// What the Debug section's touchpad line means, as its hover text.
inline constexpr std::string_view TOUCHPAD_OK_HOVER = "Touchpad gestures (pan and pinch) reach the viewer as gestures.";
inline constexpr std::string_view TOUCHPAD_FAIL_HOVER =
    "This window system hands the viewer no touchpad gestures, so two-finger scrolling arrives as wheel input "
    "and pinch zoom is not available. The mouse, the wheel and the keyboard work as usual.";

// The largest viewport that still counts as small is 471 × 299 points.
bool is_big(float width, float height);

// One collapsible section: a triangle and its title in strong text; `body` runs while it is open. The
// open state lives under the id "viewport_hud_section" + key.
void section(std::string_view key, std::string_view title, bool open_by_default, const std::function<void()>& body);

// A check box whose change by the person records "<label> on|off" keyed by the label.
vyo_explorer::widgets::Response checkbox(action_log::ActionLog& log, bool& value, std::string_view label,
                                const vyo_explorer::widgets::Options& options = {});

// How a slider's value reads in its Display row.
struct SliderRow {
  std::string_view key;  // the log label, also the coalescing key
  action_log::Control control;
};

// A slider over [min, max] showing `decimals` decimals; a change by the person records its row.
vyo_explorer::widgets::Response slider(action_log::ActionLog& log, float& value, float min, float max,
                                       std::string_view text, const SliderRow& row, int decimals,
                                       bool logarithmic = false);

}  // namespace vyo_explorer::viewer_3d::hud
