#pragma once

// Track View's toolbar: the bench steps of the shown item, each a button that is either enabled with
// what it does on hover or disabled with the sentence saying why not, and the Lock and Rename row.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/bench/track.hpp"
#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/track_view/evaluation_status.hpp"

namespace vyo_explorer::state {
class AppState;
}

namespace vyo_explorer::track_view::body {

struct ToolbarInputs {
  scene::ReconId recon;
  std::string label;
  const orvane_core::bench::EditableTrack* track = nullptr;
  std::optional<std::string> edit_refusal;  // busy, else the view-only sentence
  std::optional<std::string> busy_refusal;
  // Another reconstruction's background task holds the slot the fit, normal and stage steps need.
  std::optional<std::string> task_refusal;
  std::optional<std::string> duplicate_refusal;
  std::optional<std::string> commit_refusal;
  // The item's selected rows, ascending; empty unless this item is the focused one.
  std::vector<std::size_t> selected;

  static ToolbarInputs of(const state::AppState& app, scene::ReconId recon, const std::string& label,
                          const orvane_core::bench::EditableTrack& track, std::optional<std::string> commit_refusal);
};

// A bench step's button; true when clicked (never while refused).
bool entry(std::string_view label, const std::optional<std::string>& refusal, std::string_view tooltip);
// "Evaluated", a spinner and "Evaluating…", or the reason it cannot be evaluated.
void show_evaluation(const EvaluationStatus& status);

// The refusal of each first-row step, the edit refusal first.
struct StepRefusals {
  std::optional<std::string> fit, normal, stage, split, duplicate, commit, discard;
};
StepRefusals step_refusals(const ToolbarInputs& in);

// "Split off 1 row", "Split off 0 rows".
std::string split_label(std::size_t rows);
// "Stage: cluster ⏵ track" at the cluster stage, "Stage: track ⏵ cluster" at the track stage.
std::string_view stage_label(orvane_core::bench::StageKind stage);

inline constexpr std::string_view LOCK_CLUSTER_HOVER =
    "A cluster has no shared patch: every sighting is already moved on its own, locked or not.";
inline constexpr std::string_view LOCK_ON_HOVER =
    "Locked: dragging a sighting's dot in Image Detail slides the patch, and every sighting follows it. Clear to "
    "move one keypoint on its own";
inline constexpr std::string_view LOCK_OFF_HOVER =
    "Unlocked: dragging a sighting's dot in Image Detail moves that keypoint alone, and the patch and every other "
    "sighting stay where they are. The outline's edges and corners take no drag while unlocked, a sighting having "
    "no size or turn of its own";

// Lays controls out left to right, starting a new line when the next one would pass the right edge.
class WrappedRow {
 public:
  WrappedRow();
  // Call before each control with its width.
  void next(float width);
  // A button's width for its label.
  static float button_width(std::string_view label);
  // The width of a whole line of the row.
  float line_width() const { return right_ - left_; }

 private:
  float left_ = 0.0f;
  float right_ = 0.0f;
  bool first_ = true;
};

}  // namespace vyo_explorer::track_view::body
