#pragma once

// Timing rows and the running background operation, as the agent reads them.

#include <chrono>
#include <optional>
#include <span>

#include "vyo_explorer/mcp/command.hpp"
#include "vyo_explorer/progress/detail.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::mcp::read {

// One timing row: a message or a phase.
Json detail_row(const progress::Detail& row);
// The rows in recorded order; the unclaimed time adds no row (an entry reports it beside the list).
Json breakdown(std::span<const progress::Detail> rows, std::optional<std::chrono::nanoseconds> elsewhere);
// The running operation, or nothing when none runs. `now` is the instant its elapsed time runs to.
std::optional<Json> background_summary(const state::AppState& app,
                                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace vyo_explorer::mcp::read
