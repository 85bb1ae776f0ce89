/*
 * Describes the tools that send synthetic pointer and keyboard input to the viewer's window. Small
 * helpers build the schema fragments that click, hover, press_key and type_text draw on, and
 * specs() combines them into entries of kind SyntheticInput. The schemas check the shape of single
 * values; rules that span several arguments, or depend on what is drawn at the time, are told to
 * the caller in the descriptions.
 */
#include "vyo_explorer/mcp/tools/catalog/catalog.hpp"
#include "vyo_explorer/mcp/tools/catalog/descriptions.hpp"

namespace vyo_explorer::mcp::tools::catalog::input {

// lead opens a sentence that the fixed text finishes, so it must end where " this panel's body"
// can follow, without a trailing space: "at_px is a point of" reads on as "at_px is a point of
// this panel's body".
Json panel_name_schema(std::string_view lead) {
  Json s = Json::object();
  s["type"] = "string";
  s["enum"] = panel_names();
  std::string text(lead);
  text +=
      " this panel's body instead of the window, by the name get_window_layout and the layout file use. A "
      "panel "
      "that is closed or behind another tab is refused naming show_panel.";
  s["description"] = std::move(text);
  return s;
}

Json at_px_schema() {
  return number_tuple(
      2,
      "A point [x, y] in the physical pixels of the target, the space rect_px is in: the window, or "
      "panel_name's body. A point outside the target is refused naming its size.");
}

Json widget_schema() {
  Json s = string_schema(
      "A widget id from get_widgets or a screenshot's listing. An id no longer drawn is refused naming what "
      "now "
      "carries the name it was listed under.");
  // Anchored at both ends, so an id is exactly 16 lower-case hex digits; upper case, a prefix or
  // 15 digits fail.
  s["pattern"] = "^[0-9a-f]{16}$";
  return s;
}

Json modifiers_schema(std::string_view when) {
  Json s = Json::object();
  s["type"] = "array";
  s["items"] = string_enum({"shift", "control", "alt", "command"}, "");
  // The array carries the description, so the one string_enum() puts on its items is dropped.
  s["items"].as_object().erase("description");
  s["uniqueItems"] = true;
  std::string text = "Keys held ";
  text += when;
  text +=
      ". command is Control on Windows and Linux and the Command key on macOS, which is how the viewer's "
      "shortcuts "
      "are declared.";
  s["description"] = std::move(text);
  return s;
}

std::vector<ToolSpec> specs() {
  constexpr std::string_view at_px_lead = "at_px is a point of";
  Json count = Json::object();
  count["type"] = "integer";
  count["enum"] = Json(Json::Array{Json(1), Json(2)});
  count["description"] =
      "2 for a double click: a second press and release in the frame after the first. Omit for 1.";
  Json key = string_schema(
      "The GUI toolkit's name for the key: a letter (\"M\"), a digit (\"0\"), \"Enter\", \"Escape\", "
      "\"Tab\", "
      "\"Backspace\", \"Delete\", \"Space\", the arrows (\"ArrowUp\"), \"F1\" to \"F35\", or a punctuation "
      "name "
      "(\"Comma\", \"Period\", \"OpenBracket\"). A name outside that list is refused with the whole list of "
      "names.");
  // This local shares its name with the text namespace. text::click and the others below still
  // resolve, because name lookup before :: ignores variables.
  Json text = string_schema("What to type.");
  text["minLength"] = std::uint64_t{1};

  std::vector<ToolSpec> list;
  // Entries are brace-initialised here, so the order must match the members of ToolSpec: name,
  // description, kind, schema.
  list.push_back(
      {"click", text::click, ToolKind::SyntheticInput,
       object({{"panel_name", panel_name_schema(at_px_lead)},
               {"at_px", at_px_schema()},
               {"widget", widget_schema()},
               {"mouse_button", string_enum({"left", "middle", "right"}, "Which button. Omit for left.")},
               {"count", std::move(count)},
               {"modifiers", modifiers_schema("during the click")}},
              {})});
  list.push_back({"hover", text::hover, ToolKind::SyntheticInput,
                  object({{"panel_name", panel_name_schema(at_px_lead)},
                          {"at_px", at_px_schema()},
                          {"widget", widget_schema()}},
                         {})});
  list.push_back(
      {"press_key", text::press_key, ToolKind::SyntheticInput,
       object({{"modifiers", modifiers_schema("while the key is down")},
               {"panel_name", panel_name_schema("Move the pointer over this panel's body first, to its "
                                                "centre unless at_px says where; at_px is a point of")},
               {"at_px", at_px_schema()}},
              {{"key", std::move(key)}})});
  list.push_back({"type_text", text::type_text, ToolKind::SyntheticInput,
                  object({{"widget", widget_schema()}}, {{"text", std::move(text)}})});
  return list;
}

}  // namespace vyo_explorer::mcp::tools::catalog::input
