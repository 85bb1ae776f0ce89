#include "vyo_explorer/mcp/server/parse_error.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "orvane_archive_io/json_reader.hpp"
#include "vyo_explorer/mcp/tools/args.hpp"

namespace vyo_explorer::mcp::server {

namespace {

// One open container on the way to the refused byte.
struct Level {
  bool object = false;
  bool awaiting_key = false;  // objects: the next string is a key
  std::string key;            // objects: the member being read
  std::size_t index = 0;      // arrays: the element being read
};

std::size_t offset_of(std::string_view body, const orvane_archive_io::JsonError& error) {
  std::size_t line = 1, at = 0;
  while (line < error.line && at < body.size()) {
    if (body[at++] == '\n') ++line;
  }
  return std::min(body.size(), at + error.column);
}

// The decoded text of the string literal body[from, to]; the reader accepted it, so it parses.
std::string decoded(std::string_view literal) {
  auto value = orvane_archive_io::parse_json_value(literal);
  return value && value->is_string() ? value->as_string() : std::string(literal);
}

}  // namespace

std::string parse_error_message(std::string_view body, const orvane_archive_io::JsonError& error) {
  // Everything before the refused byte is JSON the reader took, so a plain scan finds the open containers.
  const std::size_t end = offset_of(body, error);
  std::vector<Level> open;
  std::optional<std::string> tool;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = body[i];
    if (c == '"') {
      const std::size_t from = i;
      for (++i; i < end && body[i] != '"'; ++i) {
        if (body[i] == '\\') ++i;
      }
      if (i >= end) break;
      const std::string_view literal = body.substr(from, i - from + 1);
      if (!open.empty() && open.back().object && open.back().awaiting_key) {
        open.back().key = decoded(literal);
        open.back().awaiting_key = false;
      } else if (open.size() == 2 && open[0].key == "params" && open[1].key == "name") {
        tool = decoded(literal);
      }
    } else if (c == '{') {
      open.push_back(Level{true, true, {}, 0});
    } else if (c == '[') {
      open.push_back(Level{false, false, {}, 0});
    } else if (c == '}' || c == ']') {
      if (!open.empty()) open.pop_back();
    } else if (c == ',' && !open.empty()) {
      if (open.back().object) {
        open.back().awaiting_key = true;
        open.back().key.clear();
      } else {
        ++open.back().index;
      }
    }
  }
  std::string what = error.message();
  if (error.text == "number out of range")
    what += " (a number must lie between -1.7976931348623157e308 and 1.7976931348623157e308)";
  // The levels of a call's argument: the body's object, params, arguments, then the argument itself.
  if (open.size() >= 3 && open[0].object && open[0].key == "params" && open[1].object && open[1].key == "arguments" &&
      open[2].object && !open[2].key.empty()) {
    std::string argument;
    for (std::size_t k = 2; k < open.size(); ++k) {
      if (open[k].object) {
        if (open[k].key.empty()) break;
        argument += (k > 2 ? "." : "") + open[k].key;
      } else {
        argument += fmt::format("[{}]", open[k].index);
      }
    }
    if (tool) return fmt::format("Parse error in argument {} of {}: {}.", tools::clipped(argument), tools::clipped(*tool), what);
    return fmt::format("Parse error in argument {}: {}.", tools::clipped(argument), what);
  }
  return fmt::format("Parse error: {}.", what);
}

}  // namespace vyo_explorer::mcp::server
