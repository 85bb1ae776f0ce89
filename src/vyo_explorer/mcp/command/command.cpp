/*
 * Supplies the text forms and the log category of a parsed tool call. The debug_name and
 * debug_write functions turn enums and records into text, for use by the renderer declared in the
 * debug header. The visitors tool_name and kind read the constants that the command structs
 * declare, with special branches for input and for window layouts. Output that would be bulky or
 * private, such as image bytes and typed text, is reduced to a count before it reaches a log line.
 */
#include "vyo_explorer/mcp/command/command.hpp"

#include "orvane_archive_io/json_writer.hpp"

namespace vyo_explorer::dock {
std::string_view debug_name(Tab tab) {
  // The order must match the enumerators of dock::Tab, since the enum's value is the index: 2
  // gives "Viewer3D". A value of 9 or more makes at() throw std::out_of_range.
  static constexpr std::array<std::string_view, 9> names{
      "Scene",     "BackgroundTask",   "Viewer3D",  "ImageBrowser", "ImageDetail",
      "TrackView", "CameraIntrinsics", "ActionLog", "EditHistory"};
  return names.at(static_cast<std::size_t>(tab));
}
}  // namespace vyo_explorer::dock

namespace vyo_explorer::action_log {
std::string_view debug_name(Actor actor) {
  switch (actor) {
    case Actor::User:
      return "User";
    case Actor::Mcp:
      return "Mcp";
    case Actor::Viewer:
      return "Viewer";
  }
  // Reached when the value matches no case, so an enumerator added without a case prints the
  // type's name.
  return "Actor";
}
}  // namespace vyo_explorer::action_log

namespace vyo_explorer::state {
std::string_view debug_name(OverlayMode mode) {
  switch (mode) {
    case OverlayMode::None:
      return "None";
    case OverlayMode::Features:
      return "Features";
    case OverlayMode::ReprojError:
      return "ReprojError";
    case OverlayMode::TrackLength:
      return "TrackLength";
    case OverlayMode::MaxTrackAngle:
      return "MaxTrackAngle";
    case OverlayMode::DepthReliability:
      return "DepthReliability";
    case OverlayMode::ConditionNumber:
      return "ConditionNumber";
  }
  return "OverlayMode";
}
}  // namespace vyo_explorer::state

namespace orvane_core::bench {
// Two-way test: a stage other than Cluster prints as "Track".
std::string_view debug_name(StageKind stage) { return stage == StageKind::Cluster ? "Cluster" : "Track"; }
std::string_view debug_name(Verdict verdict) { return verdict == Verdict::In ? "In" : "Out"; }
// Axis 0 is U and any other axis is V. A sign of zero counts as minus, so axis 1 with sign -1
// gives "MinusV".
std::string_view debug_name(const Edge& edge) {
  if (edge.axis == 0) return edge.sign > 0 ? "PlusU" : "MinusU";
  return edge.sign > 0 ? "PlusV" : "MinusV";
}
}  // namespace orvane_core::bench

namespace orvane_core::edit::prune_covered {
// Sits in the options' own namespace, where argument-dependent lookup can find it. A new option
// must be added to this tuple to show up in the text.
void debug_write(std::string& out, const PruneCoveredOptions& options) {
  using vyo_explorer::mcp::debug::field;
  vyo_explorer::mcp::debug::write_fields(
      out, "PruneCoveredOptions",
      std::make_tuple(field("footprint_fraction", options.footprint_fraction), field("ratio", options.ratio),
                      field("min_fine_radius_px", options.min_fine_radius_px),
                      field("min_observations", options.min_observations)));
}
}  // namespace orvane_core::edit::prune_covered

namespace vyo_explorer::mcp::debug {

// Quotes and escapes text so that it stays on one line: a"b followed by a newline becomes
// "a\"b\n", quotes included.
void write_text(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: the UTF-8 byte 0xC3 would be negative there and
        // pass the test for control characters. With the cast, bytes from 0x80 up are copied
        // unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void write_json(std::string& out, const orvane_archive_io::JsonValue& value) {
  out += orvane_archive_io::json_value_text(value);
}

}  // namespace vyo_explorer::mcp::debug

namespace vyo_explorer::display_transform {

std::string_view debug_name(PatchReframe reframe) {
  switch (reframe) {
    case PatchReframe::SetToOrigin:
      return "SetToOrigin";
    case PatchReframe::AlignNormalToZ:
      return "AlignNormalToZ";
    case PatchReframe::TranslateToOrigin:
      return "TranslateToOrigin";
    case PatchReframe::TranslateToXyPlane:
      return "TranslateToXyPlane";
  }
  return "PatchReframe";
}

}  // namespace vyo_explorer::display_transform

namespace vyo_explorer::mcp {

std::string_view debug_name(SelectionScope scope) {
  switch (scope) {
    case SelectionScope::All:
      return "All";
    case SelectionScope::CameraImage:
      return "CameraImage";
    case SelectionScope::CameraIntrinsics:
      return "CameraIntrinsics";
    case SelectionScope::Point:
      return "Point";
  }
  return "SelectionScope";
}

std::string_view tool_name(const input::InputCommand& input) {
  return std::visit([](const auto& i) { return std::decay_t<decltype(i)>::TOOL; }, input);
}

std::string_view tool_name(const Command& command) {
  return std::visit(
      [](const auto& c) -> std::string_view {
        using C = std::decay_t<decltype(c)>;
        // The Input wrapper declares no TOOL of its own, so the name comes from the command inside
        // it: an Input holding a Click gives "click".
        if constexpr (std::is_same_v<C, commands::Input>) {
          return tool_name(c.input);
        } else {
          return C::TOOL;
        }
      },
      command);
}

ActionKind kind(const Command& command) {
  return std::visit(
      [](const auto& c) -> ActionKind {
        using C = std::decay_t<decltype(c)>;
        // Must be tested before C::KIND is read, because Input has no KIND and the later branches
        // would not compile for it.
        if constexpr (std::is_same_v<C, commands::Input>) {
          return ActionKind::Input;
        } else if constexpr (std::is_same_v<C, commands::SetWindowLayout>) {
          // find is reached just for an object; a document that is an array or a string counts as
          // a Window change.
          const bool arranges = c.document.is_object() && c.document.find("layout") != nullptr;
          return arranges ? ActionKind::Layout : ActionKind::Window;
        } else if constexpr (C::KIND == ActionKind::Query) {
          return ActionKind::query(C::TOOL);
        } else {
          return C::KIND;
        }
      },
      command);
}

void ToolOutput::Image::debug_write(std::string& out) const {
  // The PNG bytes are summarised by their count.
  out += fmt::format("Image {{ png: <{} bytes>, width: {}, height: {}, caption: ", png.size(), width, height);
  debug::write_text(out, caption);
  out += ", json: ";
  debug::write(out, json);
  out += " }";
}

// Gives the quoted debug form, while the fmt formatter for ToolError prints the bare sentence.
void ToolError::debug_write(std::string& out) const {
  out += "ToolError(";
  debug::write_text(out, sentence_);
  out += ")";
}

}  // namespace vyo_explorer::mcp

namespace vyo_explorer::mcp::input {

void TypeText::debug_write(std::string& out) const {
  // Counts the bytes that are not UTF-8 continuation bytes. For "é", stored as C3 A9, the second
  // byte masks to 0x80 and is skipped, so the count is 1.
  std::size_t chars = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;  // count code points, not bytes
  }
  out += fmt::format("TypeText {{ text: <{} characters>, widget: ", chars);
  debug::write(out, widget);
  out += " }";
}

}  // namespace vyo_explorer::mcp::input
