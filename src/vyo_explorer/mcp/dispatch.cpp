/*
 * Runs a batch of agent commands against the application and collects one outcome for each.
 * apply_as_agent does the work around a command: it commits a pending camera move, notes the log
 * revision, calls apply_with_window, then reports touched reconstructions and writes the log
 * entry. apply_with_window picks the handler by command type at compile time. Screenshots, widget
 * listings and input are only validated here, by the prepare overloads, and handed on as deferred
 * work. The agent's app state, its action log and the viewport hooks are shared by all these
 * steps, so their order within one command matters.
 */
#include "vyo_explorer/mcp/dispatch.hpp"

#include <fmt/format.h>

#include <chrono>

#include "vyo_explorer/dock/placement.hpp"
#include "vyo_explorer/mcp/background_tools.hpp"
#include "vyo_explorer/mcp/edit_tools.hpp"
#include "vyo_explorer/mcp/bench/index_files.hpp"
#include "vyo_explorer/mcp/bench/jobs.hpp"
#include "vyo_explorer/mcp/bench/tools.hpp"
#include "vyo_explorer/mcp/input_queue.hpp"
#include "vyo_explorer/mcp/image_detail_view.hpp"
#include "vyo_explorer/mcp/layout.hpp"
#include "vyo_explorer/mcp/logged.hpp"
#include "vyo_explorer/mcp/read.hpp"
#include "vyo_explorer/mcp/render.hpp"
#include "vyo_explorer/mcp/resolve.hpp"
#include "vyo_explorer/mcp/view.hpp"
#include "vyo_explorer/mcp/viewer_state_tools.hpp"
#include "vyo_explorer/mcp/widget_frame.hpp"
#include "vyo_explorer/progress/log_target.hpp"

namespace vyo_explorer::mcp {

namespace {

// Detects by field name whether a command addresses a reconstruction, so new command types are
// picked up without being listed.
template <class T>
concept HasLabel = requires(const T& c) { c.reconstruction_label; };

template <class T, class... Ts>
constexpr bool is_any = (std::is_same_v<T, Ts> || ...);

// Gives generic code one type to work with: a command without the field and a command whose
// optional label is unset both yield nullopt.
std::optional<std::string> label_of(const auto& c) {
  using T = std::decay_t<decltype(c)>;
  if constexpr (HasLabel<T>) {
    return std::optional<std::string>(c.reconstruction_label);
  } else {
    return std::nullopt;
  }
}

// The scene names a call carries, resolved the way its handler will; the first refusal wins.
std::expected<Json, ToolError> resolve_names(const state::AppState& app, const auto& c) {
  using namespace mcp::commands;
  using T = std::decay_t<decltype(c)>;
  // Starts empty and gains a key for each name that resolves, so a command that carries no names
  // yields an empty object rather than an error.
  Json out = Json::object();
  if constexpr (HasLabel<T>) {
    const auto node = resolve_reconstruction(app, label_of(c));
    if (!node) return std::unexpected(node.error());
    // Reports the label stored on the resolved node, not the text of the call. The node is
    // dereferenced unchecked, relying on the resolution just above having succeeded on the same
    // app.
    out.as_object()["reconstruction_label"] = Json(app.node(scene::ReconId{*node})->label);
    if constexpr (requires { c.camera_image; }) {
      // The type is checked as well as the field name, because only a CameraImageSel can go to
      // this resolver; a camera_image of another type is left out of the answer. The point field
      // below is treated the same way.
      if constexpr (std::is_same_v<std::decay_t<decltype(c.camera_image)>, CameraImageSel>) {
        const auto image = resolve_camera_image(app, *node, c.camera_image);
        if (!image) return std::unexpected(image.error());
        out.as_object()["camera_image_index"] = Json(image->second);
      }
    }
    if constexpr (requires { c.camera_intrinsics_index; }) {
      const auto camera = resolve_camera_intrinsics(app, *node, c.camera_intrinsics_index);
      if (!camera) return std::unexpected(camera.error());
      out.as_object()["camera_intrinsics_index"] = Json(camera->second);
    }
    if constexpr (requires { c.point; }) {
      if constexpr (std::is_same_v<std::decay_t<decltype(c.point)>, PointQuery>) {
        const auto point = resolve_point_in(app, *node, c.point);
        if (!point) return std::unexpected(point.error());
        out.as_object()["point_index"] = Json(point->second);
      }
    }
  } else if constexpr (std::is_same_v<T, GetPoint> || std::is_same_v<T, SelectPoint>) {
    // A bare index refers to the selected reconstruction; a full id names its own, whichever is selected.
    const auto point = resolve_point(app, c.point);
    if (!point) return std::unexpected(point.error());
    out.as_object()["point_index"] = Json(point->second);
  }
  return out;
}

std::string not_built(std::string_view tool) {
  return fmt::format("The tool {} is not built into this viewer yet.", tool);
}

// A handler the viewer does not have yet: reads answer with what they resolved, and changes (background
// operations included) are refused once their names resolved.
Outcome stand_in(Agent& agent, const auto& c, std::string_view tool, bool background, bool query) {
  // Names are resolved before anything else, so a call with a bad label hears about the label and
  // not about the tool being unavailable.
  auto resolved = resolve_names(agent.app, c);
  if (!resolved) return ToolResult(std::unexpected(resolved.error()));
  resolved->as_object()["tool"] = Json(std::string(tool));
  if (query && !background) return reply(std::move(*resolved));
  return refusal(not_built(tool));
}

// Completes the closed-panel sentence in drawn_panel: List gives "so there is nothing of it to
// list".
std::string_view purpose_word(Purpose p) {
  switch (p) {
    case Purpose::Photograph: return "to photograph";
    case Purpose::List: return "to list";
    case Purpose::PointAt: return "to point at";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets the
  // compiler warn when a new Purpose is not handled.
  return "";
}

// Completes the behind-another-tab sentence in drawn_panel, where front is the title of the tab
// that covers the panel. PointAt with a front of "Log" gives "the pointer would land on Log
// instead".
std::string purpose_phrase(Purpose p, std::string_view front) {
  switch (p) {
    case Purpose::Photograph: return fmt::format("a picture of it would be a picture of {}", front);
    case Purpose::List: return fmt::format("a listing of it would be a listing of {}", front);
    case Purpose::PointAt: return fmt::format("the pointer would land on {} instead", front);
  }
  return {};
}

// The size a crop or a pixel is checked against; 0 x 0 when the target is not laid out yet.
PixelSize target_size(const Agent& agent, std::optional<dock::Tab> panel) {
  // Without a panel the whole window is the target, so crops and pixels are then measured against
  // the window's size.
  const ScreenshotTarget target =
      panel ? ScreenshotTarget(screenshot_target::Panel{*panel}) : ScreenshotTarget(screenshot_target::Window{});
  return logged::screenshot_size(agent, target, std::nullopt);
}

// Adapts the widget check to this file's refusals: its message becomes a ToolError, and no message
// means the crop is accepted. check_inside does the same for a pointer position.
std::optional<ToolError> check_crop(const Rect& crop, PixelSize size, std::optional<dock::Tab> panel) {
  if (auto bad = widgets::check_crop(crop, size, panel)) return ToolError(*bad);
  return std::nullopt;
}

std::optional<ToolError> check_inside(const std::array<double, 2>& at, PixelSize size, std::optional<dock::Tab> panel) {
  if (auto bad = input::check_inside(at, size, panel)) return ToolError(*bad);
  return std::nullopt;
}

// These three texts name the exact call that restores the window, so the agent can recover without
// looking up the layout format.
constexpr std::string_view MINIMIZED_SCREENSHOT =
    "The window is minimized, so nothing is being rendered to photograph. Send set_window_layout { \"window\": "
    "{ \"state\": \"normal\" } } first.";
constexpr std::string_view MINIMIZED_WIDGETS =
    "The window is minimized, so nothing is being laid out to list. Send set_window_layout { \"window\": { "
    "\"state\": \"normal\" } } first.";
constexpr std::string_view MINIMIZED_INPUT =
    "The window is minimized, so nothing is laid out to point at or type into. Send set_window_layout { "
    "\"window\": { \"state\": \"normal\" } } first.";

// The checks run from the broadest to the narrowest: window minimized, panel not in front, crop
// out of bounds. The first that fails is the answer, and nothing is deferred unless they all pass.
Outcome prepare(Agent& agent, const commands::Screenshot& c) {
  if (minimized(agent)) return refusal(MINIMIZED_SCREENSHOT);
  if (c.panel) {
    if (auto refused = drawn_panel(agent.app, *c.panel, Purpose::Photograph)) return ToolResult(std::unexpected(*refused));
  }
  const ScreenshotTarget target = screenshot_target_of(c);
  if (c.crop) {
    // The panel the crop check is told about. A window target has none; any other target uses the
    // panel of the call, or Viewer3D when the call names none. This is why target_size, which
    // treats a missing panel as the window, is not used here.
    const std::optional<dock::Tab> crop_panel =
        std::holds_alternative<screenshot_target::Window>(target) ? std::nullopt : std::optional(c.panel.value_or(dock::Tab::Viewer3D));
    if (auto bad = check_crop(*c.crop, logged::screenshot_size(agent, target, std::nullopt), crop_panel)) {
      return ToolResult(std::unexpected(*bad));
    }
  }
  return Deferred(deferred::Screenshot{screenshot_caption(agent, target, c.crop), c.max_dimension, c.crop, c.widgets,
                                       target, nullptr});
}

Outcome prepare(Agent& agent, const commands::GetWidgets& c) {
  if (minimized(agent)) return refusal(MINIMIZED_WIDGETS);
  if (c.panel) {
    if (auto refused = drawn_panel(agent.app, *c.panel, Purpose::List)) return ToolResult(std::unexpected(*refused));
  }
  if (c.crop) {
    // Here a missing panel does mean the whole window, so the size and the panel passed to the
    // check agree with each other.
    if (auto bad = check_crop(*c.crop, target_size(agent, c.panel), c.panel)) return ToolResult(std::unexpected(*bad));
  }
  return Deferred(deferred::Widgets{c.crop, c.panel, nullptr});
}

Outcome prepare(Agent& agent, const commands::Input& c) {
  if (minimized(agent)) return refusal(MINIMIZED_INPUT);
  // Stays empty for inputs that have no pointer target, which then skip the panel and pixel checks
  // and are deferred as they are.
  std::optional<input::PointerTarget> target;
  std::visit(
      [&](const auto& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, input::Click> || std::is_same_v<T, input::Hover>) target = in.target;
        // A key press has a target only if it says what the pointer should be over; clicks and
        // hovers carry theirs in a field of another name.
        if constexpr (std::is_same_v<T, input::PressKey>) target = in.over;
      },
      c.input);
  if (target) {
    // Only a position can be checked at this point. Other kinds of target go on to the deferred
    // input without a check here.
    if (const auto* at = std::get_if<input::pointer_target::At>(&*target)) {
      if (at->panel) {
        if (auto refused = drawn_panel(agent.app, *at->panel, Purpose::PointAt)) {
          return ToolResult(std::unexpected(*refused));
        }
      }
      // The position is measured against the panel if one is named and against the window
      // otherwise, and only when it is given in pixels.
      if (at->at_px) {
        if (auto bad = check_inside(*at->at_px, target_size(agent, at->panel), at->panel)) {
          return ToolResult(std::unexpected(*bad));
        }
      }
    }
  }
  return Deferred(deferred::Input{c.input});
}

}  // namespace

bool minimized(const Agent& agent) {
  return agent.window.observed && agent.window.observed->state == vyo_explorer::window::WindowState::Minimized;
}

std::optional<ToolError> drawn_panel(const state::AppState& app, dock::Tab tab, Purpose purpose) {
  // Finds where the tab is docked, then compares its position in that node with the node's active
  // index. With tabs [Log, History] and active 0, Log passes and History, at position 1, is
  // refused as being behind Log.
  const auto place = app.dock.find_tab(tab);
  const std::string_view title = dock::title(tab), wire = dock::wire_name(tab);
  if (!place) {
    return ToolError(fmt::format("The {} panel is closed, so there is nothing of it {}. Send show_panel {{ "
                                 "\"panel_name\": \"{}\" }} first.",
                                 title, purpose_word(purpose), wire));
  }
  // The place is a set of indices into the dock, so surface and node are both checked before use,
  // and the node must be a leaf because only a leaf is read for tabs here.
  if (place->surface >= app.dock.surfaces.size()) return ToolError("The panel is no longer docked.");
  const dock::DockNode* node = app.dock.surfaces[place->surface].tree.node(place->node);
  if (node == nullptr || !node->is_leaf()) return ToolError("The panel is no longer docked.");
  if (place->position == node->active) return std::nullopt;
  // An active index past the end of the tabs has no title to show, so the message falls back to a
  // general phrase.
  const std::string_view front = node->active < node->tabs.size() ? dock::title(node->tabs[node->active]) : "another tab";
  return ToolError(fmt::format("The {} panel is behind {} in its node, so {}. Send show_panel {{ \"panel_name\": "
                               "\"{}\" }} first.",
                               title, front, purpose_phrase(purpose, front), wire));
}

Outcome moved_cursor(ViewportView& viewport, const std::expected<Json, ToolError>& result) {
  if (!result) return ToolResult(std::unexpected(result.error()));
  // The hook may be unset, in which case the move still succeeds and only the re-snap is skipped.
  // A failed move returns above and leaves the view alone.
  if (viewport.resnap_camera_view) viewport.resnap_camera_view();
  return reply(*result);
}

bool recorded_a_failure(const state::AppState& app, std::uint64_t revision) {
  const auto& entries = app.action_log.entries();
  // Walks from the newest entry backwards and stops at the first one not newer than the given
  // revision, which relies on entries being in rising revision order. With revision 7 and entries
  // 6, 7, 8, 9 it looks at 9 and 8 and stops at 7. An empty log gives false.
  for (std::size_t i = entries.size(); i-- > 0;) {
    const action_log::Entry& e = entries[i];
    if (e.revision <= revision) break;
    if (e.failed) return true;
  }
  return false;
}

Outcome apply_with_window(Agent& agent, const Command& command) {
  using namespace mcp::commands;
  // The viewer state tools get the first look; a command they answer never reaches the branches
  // below.
  if (auto answered = apply_viewer_state_tool(agent, command)) return std::move(*answered);
  return std::visit(
      [&](const auto& c) -> Outcome {
        using T = std::decay_t<decltype(c)>;
        // Taken from the whole command variant, since the alternative c alone is not what
        // tool_name is given.
        const std::string_view tool = tool_name(command);
        if constexpr (is_any<T, Screenshot, GetWidgets, Input>) {
          return prepare(agent, c);
        } else if constexpr (std::is_same_v<T, GetScene>) {
          // Rendering the scene needs the viewer. Without one the call is treated as a query and
          // answered with the names it resolved.
          if (agent.viewport.viewer == nullptr) return stand_in(agent, c, tool, false, true);
          return reply(render::scene(agent.app, *agent.viewport.viewer, agent.window.observed, bench::index_files));
        } else if constexpr (std::is_same_v<T, GetWindowLayout>) {
          return reply(layout::get_window_layout(agent));
        } else if constexpr (std::is_same_v<T, SetWindowLayout>) {
          auto answer = layout::set_window_layout(agent, c.document);
          if (!answer) return ToolResult(std::unexpected(answer.error()));
          return reply(std::move(*answer));
        } else if constexpr (std::is_same_v<T, ShowPanel>) {
          dock::show_panel(agent.app.dock, agent.app.action_log, c.panel);
          // The layout is read after the panel has changed, so the answer shows the new state.
          // HidePanel follows the same order.
          return reply(layout::reply(agent));
        } else if constexpr (std::is_same_v<T, HidePanel>) {
          dock::hide_panel(agent.app.dock, agent.app.action_log, c.panel);
          return reply(layout::reply(agent));
        } else if constexpr (std::is_same_v<T, GetActionLog>) {
          return reply(read::get_action_log(agent.app, c.since_revision, c.limit, c.actors, c.detail));
        } else if constexpr (std::is_same_v<T, GetCameraImage>) {
          auto answer = read::get_camera_image(agent.app, c.reconstruction_label, c.camera_image);
          if (!answer) return ToolResult(std::unexpected(answer.error()));
          return reply(std::move(*answer));
        } else if constexpr (std::is_same_v<T, ListCameraImages>) {
          auto answer = read::list_camera_images(agent.app, c.reconstruction_label, c.offset, c.limit);
          if (!answer) return ToolResult(std::unexpected(answer.error()));
          return reply(std::move(*answer));
        } else if constexpr (std::is_same_v<T, GetCameraIntrinsics>) {
          auto answer = read::get_camera_intrinsics(agent.app, c.reconstruction_label, c.camera_intrinsics_index);
          if (!answer) return ToolResult(std::unexpected(answer.error()));
          return reply(std::move(*answer));
        } else if constexpr (std::is_same_v<T, GetBackgroundTask>) {
          return reply(read::get_background_task(agent.app));
        } else if constexpr (std::is_same_v<T, SetView>) {
          // Without a viewer this is a change and not a query, so stand_in refuses it once its
          // names have resolved.
          if (agent.viewport.viewer == nullptr) return stand_in(agent, c, tool, false, false);
          auto answer = view::set_view(agent.app, *agent.viewport.viewer, c.view, c.animate);
          if (!answer) return ToolResult(std::unexpected(answer.error()));
          return reply(std::move(*answer));
        } else if constexpr (std::is_same_v<T, GetImageDetailView>) {
          return reply(display::get_view(agent.app));
        } else if constexpr (std::is_same_v<T, SetImageDetailView>) {
          return display::set_view(agent.app, c.request);
        // Editing: history, the edits answered at once, the background edits and their cancel.
        } else if constexpr (std::is_same_v<T, GetHistory>) {
          return edit::answer(edit::get_history(agent.app, c.reconstruction_label));
        } else if constexpr (std::is_same_v<T, Undo>) {
          return moved_cursor(agent.viewport, edit::undo(agent.app, c.reconstruction_label));
        } else if constexpr (std::is_same_v<T, Redo>) {
          return moved_cursor(agent.viewport, edit::redo(agent.app, c.reconstruction_label));
        } else if constexpr (std::is_same_v<T, JumpToVersion>) {
          return moved_cursor(agent.viewport, edit::jump_to_version(agent.app, c.reconstruction_label, c.serial));
        } else if constexpr (requires { edit::handle(agent.app, c); }) {
          // Chosen by whether a matching overload exists, so adding an edit::handle for a command
          // is enough to route it. The order of these tests counts: a command that also had a
          // start overload would still be handled here, and edit comes before bench.
          return edit::answer(edit::handle(agent.app, c));
        } else if constexpr (requires { edit::start(agent.app, c); }) {
          return edit::start(agent.app, c);
        } else if constexpr (std::is_same_v<T, CancelBackgroundTask>) {
          return edit::answer(edit::cancel_background_task(agent.app));
        } else if constexpr (requires { bench::handle(agent.app, c); }) {
          auto answer = bench::handle(agent.app, c);
          if (!answer) return ToolResult(std::unexpected(answer.error()));
          return reply(std::move(*answer));
        } else if constexpr (requires { bench::start(agent.app, c); }) {
          return bench::start(agent.app, c);
        } else if constexpr (std::is_same_v<T, BuildIndexFiles>) {
          return bench::build_index_files(agent.app, c);
        } else {
          // Commands no branch took end here. Queries echo their resolved names; everything else
          // is refused, so a change is never reported as done when nothing ran.
          return stand_in(agent, c, tool, false, kind(command).tag() == ActionKind::Query);
        }
      },
      command);
}

Applied apply_as_agent(Agent& agent, std::span<const Command> commands) {
  using namespace mcp::commands;
  Applied applied;
  action_log::ActionLog& log = agent.app.action_log;
  // Set for the whole batch, so that what the handlers log counts as the agent's doing, and put
  // back to User after the loop.
  log.actor = action_log::Actor::Mcp;
  for (const Command& command : commands) {
    ++agent.app.mcp_calls;
    log_lazily("vyo_explorer::mcp", spdlog::level::debug, [&] { return fmt::format("MCP: applying {}", command); });
    const std::string_view tool = tool_name(command);
    const ActionKind category = kind(command);
    // A screenshot is left out even if its kind is a query, so its log entry below is written
    // without the tool name.
    const bool is_query = category.tag() == ActionKind::Query && !std::holds_alternative<Screenshot>(command);
    // Composed before the command runs, so it reflects the state the command found. It is written
    // only if the command is not refused.
    const std::optional<std::string> text = logged::query_text(agent, command);

    // Edits of one reconstruction whose label is remembered, to report it touched afterwards.
    std::optional<std::string> remembered = std::visit(
        [](const auto& c) -> std::optional<std::string> {
          using T = std::decay_t<decltype(c)>;
          // This list and the next differ on purpose of use: Undo, Redo and JumpToVersion are
          // reported as touched but commit no camera move first, while DeletePoint commits the
          // move but is not reported from here.
          if constexpr (is_any<T, BakeReconstructionTransform, Undo, Redo, JumpToVersion, RetriangulatePoint,
                               DeleteCameraImage, MoveCameraImage, ResectCameraImage, CommitBenchTrack,
                               SwitchCameraModel>) {
            return label_of(c);
          } else {
            return std::nullopt;
          }
        },
        command);
    // A pending camera move is committed before an edit of its reconstruction.
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (is_any<T, BakeReconstructionTransform, DeletePoint, RetriangulatePoint, RetriangulateAllPoints,
                               DeleteCameraImage, MoveCameraImage, ResectCameraImage, AddCameraImageToTracks,
                               BundleAdjust, ConvertToEmbeddedPatches, CommitBenchTrack, SwitchCameraModel>) {
            // A label that fails to resolve is passed over quietly, because this step only
            // prepares the edit; the handler gives the refusal. A reconstruction changed by the
            // commit counts as touched even if the edit itself is then refused.
            const auto node = resolve_reconstruction(agent.app, label_of(c));
            if (node && agent.viewport.exit_camera_lock) {
              if (auto changed = agent.viewport.exit_camera_lock(*node)) applied.touched.push_back(*changed);
            }
          } else if constexpr (std::is_same_v<T, SetView>) {
            // A field-of-view change leaves the camera lock in place; any other view command ends
            // it, with nullopt because the command is not tied to one reconstruction.
            if (!std::holds_alternative<view_command::Fov>(c.view) && agent.viewport.exit_camera_lock) {
              if (auto changed = agent.viewport.exit_camera_lock(std::nullopt)) applied.touched.push_back(*changed);
            }
          }
        },
        command);

    // Must be read after the camera commit and before the command runs, so that only entries
    // logged by the command itself are searched for a failure.
    const std::uint64_t revision = log.last_revision();
    Outcome outcome = apply_with_window(agent, command);

    const ToolError* refusal_of = refused(outcome);
    // Only a command answered at once is reported here. Deferred work has not finished yet, so it
    // adds nothing to touched at this point.
    if (remembered && !refusal_of && std::holds_alternative<ToolResult>(outcome)) {
      if (const auto node = resolve_reconstruction(agent.app, remembered)) applied.touched.push_back(*node);
    }
    const auto now = log.clock().wall();
    if (refusal_of) {
      // A handler may already have logged its own failure; this check keeps the same refusal from
      // appearing twice.
      if (!recorded_a_failure(agent.app, revision)) {
        log.write(now, category, std::nullopt, true, fmt::format("{} failed: {}", tool, refusal_of->sentence()),
                  action_log::Work::just_now());
      }
    } else if (text) {
      // Queries are logged with their tool name and other commands without it. A command with no
      // text writes no entry here.
      if (is_query) {
        log.write(now, category, tool, false, *text, action_log::Work::just_now());
      } else {
        log.write(now, category, std::nullopt, false, *text, action_log::Work::just_now());
      }
    }
    // Moved only now, after the refusal taken from it has been used for the log. A refused command
    // does not end the loop, so later ones still run.
    applied.outcomes.push_back(std::move(outcome));
  }
  log.actor = action_log::Actor::User;
  return applied;
}

}  // namespace vyo_explorer::mcp
