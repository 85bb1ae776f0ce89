#pragma once

#include <imgui.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vyo_explorer/widgets/fitted.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/background/finished.hpp"
#include "vyo_explorer/background/slot.hpp"
#include "vyo_explorer/progress/collector.hpp"

// The Background Task dock tab: the running operation with its bar, status, elapsed time, Cancel button
// and live phases; otherwise the last finished run; otherwise "Nothing running".
namespace vyo_explorer::background::panel {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view nothing_running = "Nothing running";
inline constexpr std::string_view elapsed_suffix = " elapsed";
inline constexpr std::string_view running_list_id = "background_task_running";
inline constexpr std::string_view finished_list_id = "background_task_finished";
// While an operation runs the tab wants a new frame this soon, and no sooner.
inline constexpr std::chrono::milliseconds repaint_interval{100};
// The right-hand time column of the finished view's first row and of phase rows.
inline constexpr float time_column = 56;

// What one frame of the tab asks of its host.
struct Outcome {
  std::optional<std::chrono::milliseconds> repaint_within;  // set while an operation runs
  bool cancel_requested = false;                          // the running task's flag was set this frame
};

// Draws the tab for one frame inside the current window. `running` is the slot's task, `last` the last
// landed run; `now` is the clock the elapsed time and the spinner read. Cancel sets the running task's
// flag itself; the host passes `repaint_within` on to whatever wakes the window.
Outcome show(BackgroundTask* running, const FinishedTask* last, Instant now);

// The pieces, for hosts and tests.
// The bar's text: the unit, a blank, the count done and, with a known total, "/" and the total.
std::string bar_text(const std::optional<progress::Count>& count);
// The running view; true when Cancel set the flag.
bool show_running(BackgroundTask& task, Instant now);
// The finished view.
void show_idle(const FinishedTask& last);
// A spinner, then the phase name as a weak label when there is one.
void show_bar(std::optional<std::string_view> phase_name, Instant now);
// A scroll area with the id `scroll_id` laying out only its visible phase rows; `stick` keeps it at the
// bottom while it is scrolled to the end. A phase row: its text in the row colour, then its time and, while
// open, "▶"; a line tall, more where its text takes more in the panel's width.
void show_phases(std::span<const progress::Detail> rows, std::span<const std::size_t> open,
                 std::string_view scroll_id, bool stick);
}  // namespace vyo_explorer::background::panel
