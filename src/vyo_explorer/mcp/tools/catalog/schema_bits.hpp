/*
 * Composes JSON Schema fragments by value: typed() starts one and with() adds a keyword to it, so
 * calls nest from the inside out.
 */
#pragma once

// Small builders shared by the group files only.

#include <string_view>

#include "vyo_explorer/mcp/tools/catalog/catalog.hpp"

namespace vyo_explorer::mcp::tools::catalog::bits {

// Takes schema by value, so the caller's own object is untouched unless it is moved in. An
// existing key is overwritten.
inline Json with(Json schema, std::string_view key, Json value) {
  schema[std::string(key)] = std::move(value);
  return schema;
}

inline Json typed(std::string_view type, std::string_view description) {
  Json s = Json::object();
  s["type"] = std::string(type);
  s["description"] = std::string(description);
  return s;
}

// A number above zero.
inline Json positive_number(std::string_view description) {
  // exclusiveMinimum shuts out 0 itself, which minimum would accept.
  return with(typed("number", description), "exclusiveMinimum", Json(std::uint64_t{0}));
}

// Both bounds are inclusive.
inline Json bounded_integer(std::uint64_t minimum, std::uint64_t maximum, std::string_view description) {
  return with(with(typed("integer", description), "minimum", Json(minimum)), "maximum", Json(maximum));
}

inline Json index_list(std::string_view description) {
  Json item = Json::object();
  item["type"] = "integer";
  item["minimum"] = std::uint64_t{0};
  return with(typed("array", description), "items", std::move(item));
}

inline Json type_list(std::initializer_list<std::string_view> types, std::string_view description) {
  Json::Array list;
  for (const auto t : types) list.emplace_back(std::string(t));
  Json s = Json::object();
  s["type"] = Json(std::move(list));
  s["description"] = std::string(description);
  return s;
}

// name and description stay views, so their text must outlive the ToolSpec; string literals do.
inline ToolSpec make_tool(std::string_view name, std::string_view description, ToolKind kind, Json schema) {
  return ToolSpec{name, description, kind, std::move(schema)};
}

}  // namespace vyo_explorer::mcp::tools::catalog::bits
