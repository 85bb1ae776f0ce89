#pragma once

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/progress/collector.hpp"

// The pieces of the Background Task panel drawn row by row: the running view's Cancel button and stage
// rows, and the idle view's label.
namespace vyo_explorer::progress::task_rows {

inline constexpr std::string_view cancel_hover = "Ask the operation to stop.";

// Why the named operation's Cancel button is disabled.
std::string cancel_refusal(std::string_view operation_name);

// The "Cancel" button: enabled with `cancel_hover` when there is no refusal, else disabled with the
// refusal as its hover text. Returns whether it was activated (a click or the keyboard).
bool cancel_button(std::optional<std::string_view> refusal);

// Draws the visible rows of the live snapshot at `row_height` with no spacing, calling `row` with each
// detail and whether that row is an open phase.
void stage_rows(const Live& live, float row_height, const std::function<void(const Detail&, bool)>& row);

// One stage row's text in `colour`, then, for an open stage, "▶" in `second_colour`.
void stage_row(std::string_view text, bool open, const ImVec4& colour, const ImVec4& second_colour);

// The idle view's single label.
void idle_label(std::string_view text, const vyo_explorer::widgets::LabelStyle& style);

}  // namespace vyo_explorer::progress::task_rows
