#pragma once

// The reply every editing tool answers with (which version a reconstruction now shows, the sentence the
// edit wrote, whether its file is behind), the late reply of a background operation, and the history
// tools. Window thread only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "vyo_explorer/mcp/outcome.hpp"

namespace vyo_explorer::mcp::edit {

using Reply = std::expected<Json, ToolError>;

inline constexpr std::string_view NO_LONGER_LOADED = "That reconstruction is no longer loaded.";
// How long a started background operation may take before its call answers that it is still running.
inline constexpr std::chrono::nanoseconds LATE_REPLY_WAIT{200'000'000};

// The reply sent at once: the JSON text or the refusal.
inline Outcome answer(Reply result) {
  if (!result) return ToolResult(std::unexpected(std::move(result.error())));
  return reply(std::move(*result));
}

// "cursor", "dirty", "label", "reconstruction_label", "serial", and "report" when one is given.
Reply version_reply(const state::AppState& app, std::uint32_t node, std::optional<std::string> report);

// The newest entry after `since` that is no selection row, no viewer row and no failure.
std::optional<std::string> recorded_text(const state::AppState& app, std::uint64_t since);

// The version reply with what was recorded since `since` as report, and "changed": false.
Reply unchanged_reply(const state::AppState& app, std::uint32_t node, std::uint64_t since);

// One edit step: nothing on success, or its refusal sentence. A step that has a result of its own hands
// it back through what it captured.
using Step = std::function<std::optional<std::string>(state::AppState&)>;

// Runs the step and answers with the version reply, the sentence recorded meanwhile and "changed":
// whether the cursor's serial moved (true when the node was not loaded before).
Reply edited(state::AppState& app, std::uint32_t node, const Step& step);

// The verdict step's own check: "in" and "out" take one observation, never a list.
std::optional<ToolError> verdict_rows_refusal(const VerdictRows& rows, const VerdictAction& verdict);

// The bench operations a verdict call picks from: "in" or "out" for one observation; "pin" or "unpin"
// for the positions listed, or for every observation when none are.
struct VerdictOperations {
  std::function<std::optional<std::string>(state::AppState&, std::size_t, orvane_core::bench::Verdict)> set;
  std::function<std::optional<std::string>(state::AppState&, std::optional<std::vector<std::size_t>>)> pin;
  std::function<std::optional<std::string>(state::AppState&, std::optional<std::vector<std::size_t>>)> unpin;
};
// The step of set_bench_track_verdict, which refuses a list for "in" or "out" before touching anything.
Step verdict_step(VerdictRows rows, VerdictAction verdict, VerdictOperations operations);

// The pending record of the operation the slot now runs; nothing when the slot is empty.
std::optional<deferred::Background> pending_background(const state::AppState& app, deferred::LateReply kind,
                                                       std::uint32_t node, bool already_open = false);

// A background start's answer: its refusal, or the wait for the operation it left running.
Outcome started_background(const state::AppState& app, std::optional<std::string> refused, std::uint32_t node);

// Nothing while the operation runs and is younger than 200 ms; else the running reply, the outcome's
// reply, or a refusal. Called once per frame, after the slot was polled.
std::optional<Reply> background_reply(const state::AppState& app, const deferred::Background& pending,
                                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The history tools; each resolves its label first.
Reply get_history(const state::AppState& app, const std::string& label);
Reply undo(state::AppState& app, const std::string& label);
Reply redo(state::AppState& app, const std::string& label);
// `serial` must equal a version's "v" + number byte for byte.
Reply jump_to_version(state::AppState& app, const std::string& label, const std::string& serial);

}  // namespace vyo_explorer::mcp::edit
