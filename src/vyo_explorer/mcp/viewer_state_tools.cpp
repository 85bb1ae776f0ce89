/*
 * Carries out the commands that read or change what the viewer shows, by visiting the command
 * variant and handing the matched one to a read, write or display function. What comes back is
 * turned into a single Outcome: a document, an error or, for an open, a deferred answer. State is
 * reached through the agent's app, and a command with no branch here yields an empty optional, so
 * the caller can tell it was not handled.
 */
#include "vyo_explorer/mcp/viewer_state_tools.hpp"

#include "vyo_explorer/mcp/display/image_detail_display.hpp"
#include "vyo_explorer/mcp/edit_reply.hpp"
#include "vyo_explorer/mcp/point.hpp"
#include "vyo_explorer/mcp/write.hpp"

namespace vyo_explorer::mcp {

namespace {

// Folds both arms of the expected into one Outcome; the error or the document is moved out, so the
// argument is spent afterwards.
Outcome tool_outcome(std::expected<Json, ToolError> result) {
  if (!result) return ToolResult(std::unexpected(std::move(result.error())));
  return reply(std::move(*result));
}

}  // namespace

std::optional<Outcome> apply_viewer_state_tool(Agent& agent, const Command& command) {
  using namespace mcp::commands;
  state::AppState& app = agent.app;
  return std::visit(
      [&](const auto& c) -> std::optional<Outcome> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, OpenReconstruction>) {
          // An open is the one branch that can answer late: a failed start returns its error at
          // once, and only a started one gets a pending reply.
          auto already = write::start_open(app, c.path);
          if (!already) return ToolResult(std::unexpected(std::move(already.error())));
          auto pending = edit::pending_background(app, deferred::LateReply::Open, 0, *already);
          if (!pending) return refusal("The open could not be started.");
          return Deferred(std::move(*pending));
        } else if constexpr (std::is_same_v<T, GetPoint>) {
          return tool_outcome(read::get_point(app, c.point));
        } else if constexpr (std::is_same_v<T, CloseReconstruction>) {
          return tool_outcome(write::close_reconstruction(app, c.target));
        } else if constexpr (std::is_same_v<T, SelectReconstruction>) {
          return tool_outcome(write::select_reconstruction(app, c.reconstruction_label));
        } else if constexpr (std::is_same_v<T, SelectCameraImage>) {
          return tool_outcome(write::select_camera_image(app, c.reconstruction_label, c.camera_image));
        } else if constexpr (std::is_same_v<T, SelectCameraIntrinsics>) {
          return tool_outcome(write::select_camera_intrinsics(app, c.reconstruction_label, c.camera_intrinsics_index));
        } else if constexpr (std::is_same_v<T, SelectPoint>) {
          return tool_outcome(write::select_point(app, c.point));
        } else if constexpr (std::is_same_v<T, ClearSelection>) {
          return tool_outcome(write::clear_selection(app, c.scope));
        } else if constexpr (std::is_same_v<T, SetReconstructionDisplay>) {
          return tool_outcome(write::set_reconstruction_display(app, c.reconstruction_label, c.change));
        } else if constexpr (std::is_same_v<T, SetSolo>) {
          return tool_outcome(write::set_solo(app, c.reconstruction_label));
        } else if constexpr (std::is_same_v<T, GetImageDetailDisplay>) {
          return reply(display::document(app));
        } else if constexpr (std::is_same_v<T, SetImageDetailDisplay>) {
          return reply(display::set(app, c.change));
        } else if constexpr (std::is_same_v<T, GetTimingDetail>) {
          return reply(display::timing_detail(app.action_log.detailed_timing()));
        } else if constexpr (std::is_same_v<T, SetTimingDetail>) {
          // The reply reads the flag back from the log, so the set has to come first.
          app.action_log.set_detailed_timing(c.enabled);
          return reply(display::timing_detail(app.action_log.detailed_timing()));
        } else {
          // Empty means the command was not handled, whereas a failure is a filled Outcome; a
          // command type added without a branch lands here with no compile error.
          return std::nullopt;
        }
      },
      command);
}

}  // namespace vyo_explorer::mcp
