#pragma once

// One 3-D point as the agent reads it, with the pixel of every observation.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "vyo_explorer/mcp/command/command.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::mcp::read {

// The point's position, colour, error, patch and track. Reads the track's leading `.sift` features into
// the feature cache first. An observation whose pixel is not known reports "xy" and "reproj_error" null.
std::expected<Json, ToolError> get_point(state::AppState& app, const PointQuery& query);

// The pixel of the point's first observation in `image` (only its index is used, as an image of `recon`);
// nothing when the node, the point, such an observation or its pixel is missing. Reads the feature cache
// and never fills it.
std::optional<std::array<float, 2>> point_observation_xy(const state::AppState& app, scene::ReconId recon,
                                                         std::uint32_t point, scene::ImageRef image);

}  // namespace vyo_explorer::mcp::read
