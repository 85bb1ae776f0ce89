#pragma once

// The header's painted icon buttons (copy, go to a point) and the mark beside a point at infinity.

#include <string_view>

namespace vyo_explorer::track_view {

// A square icon button sized from the body text line; true when clicked this frame.
bool copy_button(std::string_view hover);
bool goto_button();
// The side of either button.
float icon_button_width();
// A strong "∞" with its hover text.
void infinity_mark();

inline constexpr std::string_view kGotoHover = "Go to a point by index or ID";
inline constexpr std::string_view kInfinityHover =
    "At infinity: the point is a direction, not a place, and its three numbers are a unit bearing";

}  // namespace vyo_explorer::track_view
