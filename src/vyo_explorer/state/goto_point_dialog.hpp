#pragma once

// The "Go to Point" window: a person types a bare index or a full point id and is taken to the point.
// The model holds the one dialog and opens it; the modal pass draws it once per frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::goto_point {

struct GotoPointDialog {
  std::string text;                  // what is typed; kept across closing and reopening
  std::optional<std::string> error;  // the last refusal, shown under the field
  bool open = false;
  bool request_focus = false;  // one-shot: the field takes the keyboard focus
  bool cursor_to_end = false;  // one-shot: the text cursor goes after the last character, the text selected

  // Draws the window while open; gives the node and point index in the frame a query resolved.
  std::optional<std::pair<scene::ReconId, std::uint32_t>> show(std::span<const scene::SceneNode> nodes,
                                                               std::optional<scene::ReconId> selected);
  // Closes the window and clears what belongs to one showing; the text stays.
  void close();
};

// The field's grey hint and the line under it.
inline constexpr const char* GOTO_POINT_HINT = "12345   or   pt3d_a1b2c3d4_12345";
inline constexpr const char* GOTO_POINT_NOTE =
    "A bare index refers to the selected reconstruction; a full ID selects the one it names.";

}  // namespace vyo_explorer::goto_point
