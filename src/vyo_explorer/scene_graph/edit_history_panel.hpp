#pragma once

// The Edit History panel: the selected reconstruction's versions, the one it shows (▶) and the one
// last saved (●); a click on another held version asks for a jump there.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::state {
class AppState;
}

namespace vyo_explorer::edit_history_panel {

using JumpRequest = std::pair<scene::ReconId, document::VersionSerial>;

std::optional<JumpRequest> show(const state::AppState& app);
// One row of four cells; true on a primary click (never for the current or a released version).
bool show_version_row(const state::AppState& app, const document::Version& version, bool current, bool saved);

// "1023 B", "1.00 KiB", "10.0 KiB", "100 KiB", ... up to TiB.
std::string size_text(std::uint64_t bytes);
// "▶●", "▶ ", " ●" or two spaces.
std::string marker_text(bool current, bool saved);

}  // namespace vyo_explorer::edit_history_panel
