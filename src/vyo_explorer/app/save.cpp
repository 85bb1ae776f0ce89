/*
 * Asks for a path through a file dialog and saves a reconstruction there, opens the prompt for a
 * minimal copy, or saves what is unsaved before a close. The dialog functions return a sentence on
 * refusal or failure and nothing otherwise, so a cancelled dialog looks the same as success. The
 * saving before a close therefore checks the dirty state after each save instead of trusting that
 * result.
 */
#include "vyo_explorer/app/save.hpp"

#include "orvane_core/reconstruction/minimal.hpp"

namespace vyo_explorer::app::save {

namespace {

prompts::DialogRequest save_request(std::string name) {
  return prompts::DialogRequest{prompts::DialogRequest::Mode::Save, reconstruction_filter(), std::move(name),
                                std::nullopt};
}

}  // namespace

prompts::DialogFilter reconstruction_filter() {
  return prompts::DialogFilter{"VyO Reconstruction", {"zuvo"}};
}

std::optional<std::string> save_as_with_dialog(state::AppState& app, prompts::FileDialogs& dialogs,
                                               state::ReconId id) {
  const scene::SceneNode* node = app.node(id);
  const std::optional<std::filesystem::path> path =
      dialogs.ask(save_request(node != nullptr ? node->label + ".zuvo" : "reconstruction.zuvo"));
  if (!path) return std::nullopt;
  // The reconstruction adopts the new file as its source and takes its name as label.
  return app.write_node(id, *path, true, std::nullopt);
}

std::optional<std::string> save_minimal_with_dialog(state::AppState& app, prompts::FileDialogs& dialogs,
                                                    state::ReconId id) {
  const scene::SceneNode* node = app.node(id);
  const std::optional<std::filesystem::path> path =
      dialogs.ask(save_request(node != nullptr ? node->label + "-minimal.zuvo" : "reconstruction-minimal.zuvo"));
  if (!path) return std::nullopt;
  // Checked before the prompt opens, so a refused path leaves no prompt behind.
  if (std::optional<std::string> refusal = app.minimal_copy_refusal(id, *path)) return refusal;
  // Looked up again by id, so that nothing below rests on a pointer taken before the dialog ran.
  node = app.node(id);
  std::string workspace;
  if (node != nullptr) {
    const auto& recon = node->recon();
    // The path measured for the chosen file wins; the one stored in the metadata stands in when
    // none can be measured.
    workspace = orvane_core::reconstruction::measured_workspace_path(recon, *path)
                    .value_or(recon.metadata.workspace.relative_path);
  }
  // A prompt already open keeps what it asks.
  if (!app.save_minimal_prompt) {
    app.save_minimal_prompt = state::SaveMinimalPrompt{node != nullptr ? node->label : "the reconstruction", *path,
                                                       std::move(workspace), id, true};
  }
  return std::nullopt;
}

// With One, `id` is saved even if it is clean; with All, `id` is ignored and the dirty
// reconstructions are taken. The first failure or cancel ends the loop, and what was saved before
// it stays saved.
bool save_dirty_before_closing(state::AppState& app, prompts::FileDialogs& dialogs, Closing what,
                               state::ReconId id) {
  std::vector<state::ReconId> concerned;
  if (what == Closing::One) {
    concerned.push_back(id);
  } else {
    concerned = app.dirty_ids();
  }
  for (const state::ReconId each : concerned) {
    const scene::SceneNode* node = app.node(each);
    std::optional<std::string> failed = node != nullptr && node->path ? app.save_node(each)
                                                                       : save_as_with_dialog(app, dialogs, each);
    if (failed) {
      app.action_log.fail(action_log::Kind::File, std::move(*failed));
      return false;
    }
    node = app.node(each);
    if (node == nullptr) continue;
    // A cancelled Save As gave no failure above, but its reconstruction is still dirty, and that
    // is what stops the close here.
    if (app.is_dirty(*node)) return false;
  }
  return true;
}

}  // namespace vyo_explorer::app::save
