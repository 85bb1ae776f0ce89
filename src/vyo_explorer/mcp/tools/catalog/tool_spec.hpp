#pragma once

#include <cstdint>
#include <string_view>

#include "orvane_archive_io/json_value.hpp"

namespace vyo_explorer::mcp::tools::catalog {

// What a tool does to the viewer; the advertised hints follow from it.
enum class ToolKind : std::uint8_t { ReadOnly = 0, ChangesState = 1, WritesFile = 2, SyntheticInput = 3 };

// One catalogue entry.
struct ToolSpec {
  std::string_view name;
  std::string_view description;
  ToolKind kind = ToolKind::ReadOnly;
  orvane_archive_io::JsonValue input_schema;  // always a JSON object
};

}  // namespace vyo_explorer::mcp::tools::catalog
