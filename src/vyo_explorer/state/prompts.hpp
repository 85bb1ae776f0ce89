#pragma once

// The dialogs and prompts AppState opens. Their bodies, gates and choices belong to the dialogs that
// draw them; the model only holds what stays open between frames.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/state/goto_point_dialog.hpp"
#include "vyo_explorer/state/bundle_adjust_prompt.hpp"
#include "vyo_explorer/state/refit_spline_prompt.hpp"

namespace vyo_explorer::state {

using goto_point::GotoPointDialog;

// Confirms a minimal copy before it is written.
struct SaveMinimalPrompt {
  std::string label;  // the reconstruction's, or "the reconstruction" when it is gone
  std::filesystem::path path;
  std::string workspace_path;  // the workspace path text the copy records
  scene::ReconId recon;
  bool request_focus = true;  // one-shot: the field takes the keyboard focus when the prompt opens
  bool confirm = false;       // set by the body: "Save", or Enter ending the field's editing
  bool cancel = false;        // set by the body: "Cancel" or Escape

  // The body, once per frame inside the modal layer's window.
  void show();
};

// What the Unsaved changes prompt is about to close.
struct CloseRequest {
  enum class What : std::uint8_t { One, All, Viewer };
  What what = What::All;
  scene::ReconId recon;  // for One
  friend bool operator==(const CloseRequest&, const CloseRequest&) = default;
};

}  // namespace vyo_explorer::state
