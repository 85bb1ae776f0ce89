#pragma once

// Points named as a person or an agent types them: a bare index into the selected reconstruction, or a
// point id "pt3d_" + hash + "_" + index that is followed forward to the current version.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::goto_point {

struct IndexQuery {
  std::uint64_t index = 0;
  bool operator==(const IndexQuery&) const = default;
};
struct IdQuery {
  std::string hash;  // lower case, one or more hex digits: a prefix of a content or edit hash
  std::uint64_t index = 0;
  bool operator==(const IdQuery&) const = default;
};
using PointQuery = std::variant<IndexQuery, IdQuery>;

// The query the text names, or the sentence why it names none.
std::expected<PointQuery, std::string> parse_point_query(std::string_view text);

// The node and the point's index in its current version, or the refusal sentence. Changes nothing but
// the cached base hashes of the versions it reads.
std::expected<std::pair<scene::ReconId, std::uint32_t>, std::string> resolve_point_query(
    std::span<const scene::SceneNode> nodes, std::optional<scene::ReconId> selected, const PointQuery& query);

// Whether `stored` begins with `wanted`, ignoring ASCII case.
bool hash_matches(std::string_view stored, std::string_view wanted);

}  // namespace vyo_explorer::goto_point
