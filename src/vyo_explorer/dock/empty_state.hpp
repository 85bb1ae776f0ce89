#pragma once

#include <optional>
#include <string_view>

// What panels show when they have nothing to show.
namespace vyo_explorer::dock::empty_state {

inline constexpr std::string_view no_reconstruction = "No reconstruction loaded";
inline constexpr std::string_view welcome_title = "VyO Explorer";
inline constexpr std::string_view welcome_body = "No reconstruction loaded.";
inline constexpr std::string_view welcome_open = "Use File > Open to load a .zuvo file,";
inline constexpr std::string_view welcome_demo = "or File > Load Demo Data to see sample data.";

// Image Detail, Image Browser and Camera Intrinsics: one line centred in the rest of the panel.
void show_no_reconstruction();

// The 3D Viewer's welcome column, centred horizontally from the top of the rest of the panel; a notice,
// when given, comes first in red, then the viewport's status line when there is one.
void show_welcome(std::optional<std::string_view> notice, std::optional<std::string_view> status = std::nullopt);

// What the 3D Viewer shows instead while files open and nothing is shown yet: which file opens ("Opening "
// + the path + "..."), the open's progress bar and its latest status line.
void show_opening(std::string_view sentence, std::optional<float> fraction, std::optional<std::string_view> status);

}  // namespace vyo_explorer::dock::empty_state
