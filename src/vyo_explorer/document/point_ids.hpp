#pragma once

// Point identifiers "pt3d_" + 8 hash characters + "_" + a number that stay valid while a reconstruction
// is edited and saved: a point is named by its index in the saved file, or by its place among the points
// of the edit that created it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::point_ids {

// The base's 32-character content hash, or nothing (no hash, a failure, or another length).
std::optional<std::string> full_base_hash(const document::EditedReconstruction& edited);
// The identifier of a live point of the node's current version, or nothing.
std::optional<std::string> mint(const scene::SceneNode& node, std::uint32_t index);
// Whether some step created points whose hash begins with `text`, ignoring ASCII case.
bool holds_hash(const document::History& history, std::string_view text);

}  // namespace vyo_explorer::point_ids
