#pragma once

// The bodies of the small prompts the modal layer frames: Unsaved changes, Save As Minimal and Load
// Demo Data, and the hinted text field the prompts and the Go to Point dialog share.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/prompts.hpp"

namespace vyo_explorer::prompts {

// A single-line text field `width` points wide with a grey hint while empty. `take_focus` gives it the
// keyboard focus; `cursor_to_end`, while set, puts the cursor after the last character, with the whole
// text selected so that typing replaces it, the next frame the field is edited, and is then cleared.
// Recorded as a text input.
struct FieldOptions {
  std::string_view hint;
  float width = 0.0f;
  bool take_focus = false;
  bool* cursor_to_end = nullptr;
};
widgets::Response hinted_field(std::string_view label, std::string& text, const FieldOptions& options);

// Whether Enter (either one) or Escape was pressed this frame.
bool enter_pressed();
bool escape_pressed();

}  // namespace vyo_explorer::prompts

namespace vyo_explorer::close_prompt {

enum class Choice : std::uint8_t { None, Save, DontSave, Cancel };

// The bench items of the reconstruction's current version; the file keeps none of them.
std::size_t bench_items(const scene::SceneNode& node);
// Whether closing the reconstruction loses work: changes not on disk, or bench items.
bool would_lose_work(const state::AppState& app, const scene::SceneNode& node);
bool any_would_lose_work(const state::AppState& app);

// The "Unsaved changes" prompt, built every frame while a close request is pending.
struct ClosePrompt {
  std::vector<std::string> labels;  // the reconstructions concerned with changes not on disk
  state::CloseRequest request;
  // The reconstructions concerned that hold bench items, with how many: the file keeps none.
  std::vector<std::pair<std::string, std::size_t>> benches;

  // Nothing concerned would be lost.
  bool empty() const { return labels.empty() && benches.empty(); }

  // "{label} has changes that are not on disk." or, for several, their count and labels.
  std::string message() const;
  // The message and "Save", "Don't Save", "Cancel"; Escape cancels.
  Choice show() const;
};

}  // namespace vyo_explorer::close_prompt

namespace vyo_explorer::demo_prompt {

inline constexpr std::uint32_t MIN_POINTS = 1;
inline constexpr std::uint32_t MAX_POINTS = 100000;

struct Choice {
  bool load = false;
  bool cancel = false;
};

// "Number of points:" over `point_count` (kept within 1 to 100000), then "Load" and "Cancel".
Choice show(std::uint32_t& point_count);

}  // namespace vyo_explorer::demo_prompt
