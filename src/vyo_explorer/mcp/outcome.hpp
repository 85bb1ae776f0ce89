#pragma once

// What applying one agent call gives: a reply that goes out at once, or an answer that waits for a
// later frame.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vyo_explorer/mcp/agent.hpp"
#include "vyo_explorer/mcp/request.hpp"

namespace vyo_explorer::mcp {

namespace widgets {
class WidgetFrame;
}

namespace deferred {
struct Input {
  input::InputCommand input;
};
struct Screenshot {
  std::string caption;
  std::optional<std::uint32_t> max_dimension;
  std::optional<Rect> crop;
  bool widgets = false;
  ScreenshotTarget target;
  // The widgets of the pass the picture is of, once that pass has run.
  std::shared_ptr<const widgets::WidgetFrame> frame;
};
struct Widgets {
  std::optional<Rect> crop;
  std::optional<dock::Tab> panel;
  std::shared_ptr<const widgets::WidgetFrame> frame;
};
// A started background operation whose answer waits: copied from the slot right after the start, and
// settled once per frame by `edit::background_reply`.
enum class LateReply : std::uint8_t { Edit = 0, CreatedTrack = 1, NearbyTracks = 2, Open = 3 };
struct Background {
  std::string reconstruction_label;
  std::chrono::steady_clock::time_point started;
  LateReply kind = LateReply::Edit;
  bool already_open = false;  // an open only: the file asked for was open already
  std::uint32_t node = 0;     // whose version reply answers an edit
  std::string operation;
  std::uint64_t operation_id = 0;
  // The serial at the node's cursor when the operation started: an outcome that pushed no version
  // answers "changed": false. Absent, an edit's outcome counts as a change.
  std::optional<std::uint64_t> cursor_at_start;
};
// A view request waiting for the Image Detail panel to draw its photograph.
struct ImageDetailView {
  std::uint32_t node = 0;
  std::uint32_t image = 0;
  std::uint64_t draws = 0;  // the panel's draw count at the call
  std::chrono::steady_clock::time_point since{};
};
}  // namespace deferred
using Deferred =
    std::variant<deferred::Input, deferred::Screenshot, deferred::Widgets, deferred::Background, deferred::ImageDetailView>;

// The reply, or the wait for a later frame.
using Outcome = std::variant<ToolResult, Deferred>;

inline Outcome reply(Json json) { return ToolResult(ToolOutput::json_output(std::move(json))); }
inline Outcome refusal(std::string_view sentence) { return ToolResult(std::unexpected(ToolError(sentence))); }
inline const ToolError* refused(const Outcome& outcome) {
  const auto* r = std::get_if<ToolResult>(&outcome);
  return r && !r->has_value() ? &r->error() : nullptr;
}

}  // namespace vyo_explorer::mcp
