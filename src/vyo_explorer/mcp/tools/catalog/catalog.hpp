#pragma once

// The list of every tool the MCP endpoint offers, in the order it is advertised, and the schema
// builders its six groups share.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_archive_io/json_value.hpp"
#include "vyo_explorer/mcp/tools/catalog/tool_spec.hpp"

namespace vyo_explorer::mcp::tools::catalog {

using Json = orvane_archive_io::JsonValue;
using Property = std::pair<std::string, Json>;
using Properties = std::vector<Property>;

// The 86 entries in catalogue order: read, viewer, edit, bench, background, input.
std::vector<ToolSpec> build_catalog();

// The process-wide catalogue, built on first use (once, also when first used from two threads at
// once) and read without a lock afterwards.
struct Catalog {
  const std::vector<ToolSpec>& list() const;
  // The entry whose name is exactly `name` (case-sensitive, untrimmed), or none.
  const ToolSpec* find(std::string_view name) const;
  // How many times the catalogue has been built in this process (one once it is in use).
  std::size_t builds() const;
};
inline constexpr Catalog CATALOG{};

// {"type": "object", "properties": optional then required, "required": the required names in
// order, "additionalProperties": false}.
Json object(Properties optional, Properties required);
// {"type": "boolean", "description": description}.
Json flag(std::string_view description);

// Small pieces the builders are made of.
Json string_schema(std::string_view description);
Json string_enum(const std::vector<std::string_view>& values, std::string_view description);
Json integer_at_least(std::uint64_t minimum, std::string_view description);
Json number_tuple(std::uint64_t n, std::string_view description);
Json index_or_name(std::string_view description);
// The nine dock panel wire names, in the panels' declared order.
Json panel_names();

// Shared argument schemas.
Json reconstruction_label_schema();
Json edited_label_schema();
Json camera_image_schema();
Json point_schema();
Json pixel_schema();
Json vec3_schema(std::string_view description);
Json affine_schema();
Json edge_schema();
Json int_pair_schema(std::string_view description, bool positive);
Json threshold_schema(std::string_view description);
Json bench_item_schema();
Json bench_track_schema();
Json observation_schema();
Json pixel_view_schema();
Json bench_sigma_px_schema();
Json new_item_label_schema();
Json panel_name_schema();
Properties seed_properties();
Json tint_names_with_null();
Json set_view_schema();
Json window_section_schema();

namespace read {
std::vector<ToolSpec> specs();
}
namespace viewer {
std::vector<ToolSpec> specs();
}
namespace edit {
std::vector<ToolSpec> specs();
}
namespace bench {
std::vector<ToolSpec> specs();
}
namespace background {
std::vector<ToolSpec> specs();
// An array of four non-negative integers; the description is `lead` and a fixed tail.
Json crop_px_schema(std::string_view lead);
}  // namespace background
namespace input {
std::vector<ToolSpec> specs();
Json panel_name_schema(std::string_view lead);
Json at_px_schema();
Json widget_schema();
Json modifiers_schema(std::string_view when);
}  // namespace input

}  // namespace vyo_explorer::mcp::tools::catalog
