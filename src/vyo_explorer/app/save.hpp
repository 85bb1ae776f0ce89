#pragma once

// Where the person saves: "Save As...", "Save As Minimal..." and the saving asked for before closing.

#include <optional>
#include <string>

#include "vyo_explorer/prompts/file_dialogs.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::app::save {

// One filter, "VyO Reconstruction", over ".zuvo".
prompts::DialogFilter reconstruction_filter();

// A sentence is a refusal or failure for the caller's failed File row; nothing means done and logged,
// cancelled, or a prompt opened.
std::optional<std::string> save_as_with_dialog(state::AppState& app, prompts::FileDialogs& dialogs,
                                               state::ReconId id);
std::optional<std::string> save_minimal_with_dialog(state::AppState& app, prompts::FileDialogs& dialogs,
                                                    state::ReconId id);

enum class Closing : std::uint8_t { One, All };
// Saves what is about to close; true when every reconstruction concerned ended up saved.
bool save_dirty_before_closing(state::AppState& app, prompts::FileDialogs& dialogs, Closing what,
                               state::ReconId id);

}  // namespace vyo_explorer::app::save
