#pragma once

// Timing rows and the running background operation, as the agent reads them.

#include <chrono>
#include <expected>
#include <string>
#include <optional>
#include <span>

#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/mcp/command/command.hpp"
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

// One camera image: its pose, lens, observation count and reprojection-error summary.
std::expected<Json, ToolError> get_camera_image(const state::AppState& app,
                                                const std::optional<std::string>& reconstruction_label,
                                                const CameraImageSel& camera_image);
// A page of at most 500 camera-image rows from `offset`; the end saturates instead of wrapping.
std::expected<Json, ToolError> list_camera_images(const state::AppState& app,
                                                  const std::optional<std::string>& reconstruction_label,
                                                  std::size_t offset, std::size_t limit);
// One lens of a reconstruction, the images shot through it and its outermost keypoints; reads the
// images' feature files.
std::expected<Json, ToolError> get_camera_intrinsics(const state::AppState& app,
                                                     const std::optional<std::string>& reconstruction_label,
                                                     std::size_t camera_intrinsics_index);
// One log entry; with `detail`, its rows and the time no stage claimed.
Json entry(const action_log::ActionLog& log, const action_log::Entry& entry, bool detail);
// The entries written or folded after `since_revision` whose actor is listed, oldest first, at most 1000.
Json get_action_log(const state::AppState& app, std::uint64_t since_revision, std::size_t limit,
                    std::span<const action_log::Actor> actors, bool detail);
// The running operation, else the last one since the viewer started, else that nothing ran.
Json get_background_task(const state::AppState& app,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace vyo_explorer::mcp::read
