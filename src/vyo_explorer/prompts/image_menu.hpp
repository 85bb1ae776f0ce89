#pragma once

// The per-image menu: Resect Image, Add Image to Tracks, Move Camera and Delete Image for one image,
// drawn inside a menu or popup the caller opened. The Scene tree, the Image Browser and Image Detail
// share it; the tab viewer carries the chosen action out.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/state/resect.hpp"

namespace vyo_explorer::image_menu {

// Called after each entry is drawn, with the entry's wire name ("resect", "add_to_tracks",
// "move_camera", "delete_image") and what it reported, so the widget layer can address it.
using Register =
    std::function<void(std::string_view wire_name, const vyo_explorer::widgets::Response& response)>;

// The entry's reason to be disabled for image `image`, or nothing.
std::optional<std::string> resect_refusal(const ImageMenu& menu, std::uint32_t image);
std::optional<std::string> add_refusal(const ImageMenu& menu, std::uint32_t image);

// Draws the entries for image `image`; the chosen action closes the menu and is returned.
std::optional<Action> show(std::uint32_t image, const ImageMenu& menu, const Register& registered = {});

// The hovers of enabled entries.
inline constexpr const char* RESECT_HOVER =
    "Re-estimate this image's pose against structure re-triangulated without it, from the tracks and the "
    "clusters of the cluster patches file, and keep the answer as a version of this reconstruction. Undo "
    "(Ctrl+Z) puts the stored pose back.";
inline constexpr const char* ADD_HOVER =
    "Look for every point this image does not observe in its photograph, and add the observations whose "
    "appearance agrees with the point's other observations, as a version of this reconstruction. Nothing else "
    "moves. Runs in the background; Undo (Ctrl+Z) takes the observations back out.";
inline constexpr const char* MOVE_HOVER =
    "Look through this image and take its camera in hand: every navigation input moves it, and M or Enter keeps "
    "the pose as a version of this reconstruction.";
inline constexpr const char* DELETE_HOVER =
    "Remove this image from the reconstruction, with its observations and any track left with none. Undo "
    "(Ctrl+Z) puts it back.";

}  // namespace vyo_explorer::image_menu
