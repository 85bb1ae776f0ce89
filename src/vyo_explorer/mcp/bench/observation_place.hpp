#pragma once

// Where a bench observation lies: its node, its image and its pixel now, for the view tools that look at
// one. Window thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vyo_explorer/mcp/command/command.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::mcp::bench {

struct ObservationPlace {
  scene::ReconId recon;
  std::uint32_t image = 0;
  std::array<float, 2> pixel{0.0f, 0.0f};
};

// Observation `observation` of the item `label` (none: the focused item) on `recon`'s bench.
std::expected<ObservationPlace, ToolError> observation_place(const state::AppState& app, scene::ReconId recon,
                                                             const std::optional<std::string>& label,
                                                             std::size_t observation);

}  // namespace vyo_explorer::mcp::bench
