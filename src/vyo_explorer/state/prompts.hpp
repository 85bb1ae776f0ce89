#pragma once

// The dialogs and prompts AppState opens. The go-to-point dialog's fields are the model's; the bodies,
// gates and choices of the others belong to their dialogs, which fill them in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/state/bundle_adjust_prompt.hpp"
#include "vyo_explorer/state/refit_spline_prompt.hpp"

namespace vyo_explorer::state {

struct GotoPointDialog {
  std::string query;
  std::optional<std::string> last_refusal;
  bool open = false;
  bool request_focus = false;       // one-shot: give the text field keyboard focus
  bool request_select_all = false;  // one-shot: select the whole text
};

// Confirms a minimal copy before it is written.
struct SaveMinimalPrompt {
  std::string label;  // the reconstruction's, or "the reconstruction" when it is gone
  std::filesystem::path path;
  std::string workspace_path;  // the workspace path text the copy records
  scene::ReconId recon;
  bool request_focus = true;
};
struct CloseRequest {};

struct LoadDemoDialog {
  bool open = false;
  std::uint32_t point_count = 1000;
};

}  // namespace vyo_explorer::state
