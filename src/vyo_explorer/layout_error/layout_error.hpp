#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "orvane_archive_io/json_value.hpp"

namespace vyo_explorer::layout {

// A failed read of a layout document: where (a JSON path such as "layout.main.first", empty for the
// document's top level) and what.
struct LayoutError {
  std::string path;
  std::string message_text;

  static LayoutError at(std::string_view path, std::string_view message) {
    return LayoutError{std::string(path), std::string(message)};
  }
  static LayoutError at(std::string&& path, std::string&& message) {
    return LayoutError{std::move(path), std::move(message)};
  }

  // The path, a colon and a blank, then the message; the message alone at the empty path.
  std::string message() const { return path.empty() ? message_text : path + ": " + message_text; }

  friend bool operator==(const LayoutError&, const LayoutError&) = default;
};

// Checks that `object` (a JSON object) has only the `allowed` keys; the first other key in the
// object's sorted key order fails at `path` with "unknown key \"<key>\"".
std::expected<void, LayoutError> known_keys(const orvane_archive_io::JsonValue& object, std::string_view path,
                                            std::initializer_list<std::string_view> allowed);

}  // namespace vyo_explorer::layout
