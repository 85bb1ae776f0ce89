/*
 * Draws the two toolbar rows above a track and turns clicks into requests. ToolbarInputs::of
 * gathers the refusals and the selection from the application state, and step_refusals turns them
 * into one optional sentence per step: empty means the step may run, otherwise its button is
 * disabled and shows the sentence on hover. The rows lay their controls out through WrappedRow and
 * record what was clicked in a TrackBodyResponse, leaving the track itself untouched. Only the
 * panel's own settings, such as the split numbers, the lock and an open rename, change here
 * directly.
 */
#include "vyo_explorer/track_view/toolbar.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "orvane_core/bench/fit_geometry.hpp"
#include "orvane_core/bench/normal.hpp"
#include "orvane_core/bench/stage.hpp"
#include "vyo_explorer/widgets/elide.hpp"
#include "vyo_explorer/background/running.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/track_view/body.hpp"

namespace vyo_explorer::track_view::body {

namespace cb = orvane_core::bench;
namespace w = vyo_explorer::widgets;

namespace {

// The style's warning text colour, for dark and light visuals.
ImVec4 toolbar_warning_colour() {
  // The weights add up to 1, so a grey background of 0.2 scores 0.2 and counts as dark. Light
  // backgrounds get the deeper orange, which stands out better there.
  const ImVec4 bg = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
  const bool dark = 0.299f * bg.x + 0.587f * bg.y + 0.114f * bg.z < 0.5f;
  return dark ? ImVec4(1.0f, 143.0f / 255.0f, 0.0f, 1.0f) : ImVec4(1.0f, 100.0f / 255.0f, 0.0f, 1.0f);
}

// Passes both ends of the text because a string_view need not end in a null character.
float toolbar_text_width(std::string_view text) { return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x; }

// The refusal itself when there is one, else the step's own check.
std::optional<std::string> first_of(const std::optional<std::string>& refusal, std::optional<std::string> own) {
  // Order decides which reason the user reads: the shared refusal hides the step's own one.
  return refusal ? refusal : own;
}

// The precondition checks may return different error types; any with a message() fits. No error
// becomes nullopt, which the toolbar reads as permission.
template <typename Error>
std::optional<std::string> sentence_of(const std::optional<Error>& error) {
  return error ? std::optional<std::string>(error->message()) : std::nullopt;
}

constexpr std::string_view RENAME_TOOLTIP = "Give this item a name of your own";

}  // namespace

// The result keeps a pointer to the track, not a copy, so the track must outlive it. The refusals
// and the selection are a snapshot, so build the inputs afresh for each drawing instead of storing
// them.
ToolbarInputs ToolbarInputs::of(const state::AppState& app, scene::ReconId recon, const std::string& label,
                                const cb::EditableTrack& track, std::optional<std::string> commit_refusal) {
  ToolbarInputs in;
  in.recon = recon;
  in.label = label;
  in.track = &track;
  in.edit_refusal = app.bench_edit_refusal(recon);
  in.busy_refusal = app.busy_refusal(recon);
  // Stays empty while no background task runs; otherwise it names the running one, so a waiting
  // button can say what it waits for.
  if (app.background_task) in.task_refusal = background::still_running(app.background_task->operation.name, app.background_task->label);
  in.duplicate_refusal = app.duplicate_refusal(recon, label);
  in.commit_refusal = std::move(commit_refusal);
  in.selected = app.bench_selection_of(recon, label);
  return in;
}

// The refusal takes the tooltip's place, so a disabled button explains itself on hover.
bool entry(std::string_view label, const std::optional<std::string>& refusal, std::string_view tooltip) {
  return w::button(label, {.hover = refusal ? std::string_view(*refusal) : tooltip, .enabled = !refusal}).clicked;
}

// Current and Evaluating return early, which leaves Refused and Failed for the end. A status of
// any other kind would make std::get throw, so a new alternative needs its own branch before that
// point.
void show_evaluation(const EvaluationStatus& status) {
  if (std::holds_alternative<evaluation::Current>(status)) {
    w::label("Evaluated", {.weak = true},
             {.hover = "The numbers below are the evaluation of the track as it stands. Every change to it is "
                       "evaluated again as it is made"});
    return;
  }
  if (std::holds_alternative<evaluation::Evaluating>(status)) {
    // A three-quarter arc turning once a second.
    const float size = ImGui::GetTextLineHeight();
    // The arc is painted straight into the draw list, which takes no room in the layout. The dummy
    // item reserves the square, and its corner must be read before another item replaces it as the
    // last one.
    ImGui::Dummy(ImVec2(size, size));
    const ImVec2 min = ImGui::GetItemRectMin();
    // Only the fraction of the current second counts: at 12.25 s the arc starts a quarter turn
    // round. The remainder is taken in double precision, so the motion stays smooth however long
    // the program has run.
    const float start = static_cast<float>(std::fmod(ImGui::GetTime(), 1.0) * 2 * std::numbers::pi);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(ImVec2(min.x + size / 2, min.y + size / 2), size * 0.35f, start,
                    start + static_cast<float>(std::numbers::pi) * 1.5f, 12);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_TextDisabled), 0, std::max(1.5f, size / 8));
    ImGui::SameLine();
    w::label("Evaluating…", {.weak = true},
             {.hover = "The track has changed since its numbers were measured, and it is being evaluated again. The "
                       "greyed numbers below are the last evaluation's"});
    return;
  }
  const std::string& reason = std::holds_alternative<evaluation::Refused>(status)
                                  ? std::get<evaluation::Refused>(status).reason
                                  : std::get<evaluation::Failed>(status).reason;
  // Reasons run to a sentence or two: wrapped at the panel's edge rather than cut off.
  ImGui::PushTextWrapPos(0.0f);
  w::label(reason, {.colour = toolbar_warning_colour()});
  ImGui::PopTextWrapPos();
}

// Expects in.track to be set. Edits are held back by edit_refusal first and by their own reason
// second; Discard alone looks only at busy_refusal, so a track that may not be edited can still be
// taken off the bench.
StepRefusals step_refusals(const ToolbarInputs& in) {
  const cb::EditableTrack& track = *in.track;
  const auto& edit = in.edit_refusal;
  const cb::StageKind other =
      track.stage_kind() == cb::StageKind::Cluster ? cb::StageKind::Track : cb::StageKind::Cluster;
  StepRefusals r;
  // The steps that run as a background task wait for the one slot, whoever holds it.
  const auto task = [&](std::optional<std::string> own) { return first_of(edit, own ? own : in.task_refusal); };
  // A step's own unmet precondition is reported before the busy task slot, since waiting for the
  // slot would not help with it. The single normal entry serves all three normal buttons.
  r.fit = task(sentence_of(cb::fit_preconditions(track)));
  r.normal = task(sentence_of(cb::normal::normal_preconditions(track)));
  r.stage = task(sentence_of(cb::set_stage_preconditions(track, other)));
  std::optional<std::string> split;
  // A split has to leave rows on both sides: of three observations, one or two may be selected,
  // but not none or three. A track without observations ends in the first branch, as nothing can
  // be selected.
  if (in.selected.empty()) {
    split = "No rows are selected: click a row, or Ctrl-click several.";
  } else if (in.selected.size() >= track.observations.size()) {
    split = "Every row is selected, which would leave one track rather than two.";
  }
  r.split = first_of(edit, std::move(split));
  r.duplicate = first_of(edit, in.duplicate_refusal);
  r.commit = first_of(edit, in.commit_refusal);
  r.discard = in.busy_refusal;
  return r;
}

std::string split_label(std::size_t rows) { return fmt::format("Split off {} {}", rows, rows == 1 ? "row" : "rows"); }

// The stage named first is the current one; the arrow points to the one a click asks for.
std::string_view stage_label(cb::StageKind stage) {
  return stage == cb::StageKind::Cluster ? "Stage: cluster ⏵ track" : "Stage: track ⏵ cluster";
}

// Both edges are taken from the cursor at construction, so create the row where its first control
// will go and before anything of it is drawn.
WrappedRow::WrappedRow()
    : left_(ImGui::GetCursorScreenPos().x), right_(ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x) {}

// Call this right before each control, with the width that control will take. With the right edge
// at 400 and the cursor at 350, a width of 60 would reach 410 and moves to a new line. The first
// control skips SameLine, which would otherwise attach the row to whatever was drawn above it.
void WrappedRow::next(float width) {
  if (!first_) {
    ImGui::SameLine();
    // SameLine put the cursor after the previous control; wrap when this one would pass the edge.
    if (ImGui::GetCursorScreenPos().x + width > right_) ImGui::NewLine();
  }
  first_ = false;
}

// Must match what the button really takes up, or rows wrap too early or run past the edge. An
// identity suffix in the label is not drawn, so it is stripped before measuring.
float WrappedRow::button_width(std::string_view label) {
  return toolbar_text_width(w::visible_label(label)) + 2 * ImGui::GetStyle().FramePadding.x;
}

// Refusals are worked out once, before any button, so every control in the row judges the same
// state. Clicks only fill in r.
void TrackBody::show_toolbar_first_row(const ToolbarInputs& in, TrackBodyResponse& r) {
  const cb::EditableTrack& track = *in.track;
  const StepRefusals refused = step_refusals(in);
  WrappedRow row;
  const auto button = [&](std::string_view label, const std::optional<std::string>& refusal,
                          std::string_view tooltip) {
    const float pad = 2 * ImGui::GetStyle().FramePadding.x;
    if (WrappedRow::button_width(label) <= row.line_width()) {
      row.next(WrappedRow::button_width(label));
      return entry(label, refusal, tooltip);
    }
    // Wider than a whole line: its words give way, under the same identity, the whole label on hover.
    const std::string shown = elide::words(label, toolbar_text_width, row.line_width() - pad) + "###" + std::string(label);
    // The shortened text changes with the panel's width, but ImGui identifies the button by the
    // part from "###" on, so resizing does not turn it into another button. The hover carries the
    // whole label because the visible one may be cut.
    const std::string hover = fmt::format("{}: {}", label, refusal ? std::string_view(*refusal) : tooltip);
    row.next(WrappedRow::button_width(shown));
    return w::button(shown, {.hover = hover, .enabled = !refusal}).clicked;
  };
  // The evaluation label's width is only known once drawn; it always starts the row.
  row.next(0.0f);
  // Lowers the plain text to the baseline of the framed buttons that follow on the same line.
  ImGui::AlignTextToFramePadding();
  show_evaluation(evaluation);
  if (button("Fit", refused.fit,
             "Localize every sighting against the patch, re-triangulate the in ones and re-fuse: this one moves the "
             "track")) {
    r.fit = true;
  }
  if (button("Fit Normal", refused.normal,
             "Turn the patch to the normal at which its sightings agree best, keeping its centre")) {
    // The three normal buttons fill the same field and differ only in the method they name. The
    // two that cut the patch copy the piece settings at the click, so later drags do not alter a
    // request already made.
    r.normal = vyo_explorer::bench::NormalStep(vyo_explorer::bench::normal_step::Photometric{});
  }
  if (button("Finite Diff Normal", refused.normal,
             "Cut the patch into smaller pieces along each of its axes, fit each piece, and turn the patch to the "
             "plane through where they land, keeping its centre")) {
    r.normal = vyo_explorer::bench::NormalStep(
        vyo_explorer::bench::normal_step::FiniteDifference{split_settings.pieces, split_settings.overlap_percent});
  }
  if (button("Grid Plane Normal", refused.normal,
             "Cut the whole patch into a grid of smaller pieces, fit each piece, and turn the patch to the plane "
             "through where they land, keeping its centre")) {
    r.normal = vyo_explorer::bench::NormalStep(
        vyo_explorer::bench::normal_step::GridPlane{split_settings.pieces, split_settings.overlap_percent});
  }
  // Shares the row, so the two number fields wrap along with the buttons. They come after the
  // buttons that read them, so a drag in this frame reaches those buttons in the next.
  show_split_settings(!refused.normal, &row);
  const cb::StageKind stage = track.stage_kind();
  if (button(stage_label(stage), refused.stage, "Move the track between its two representations")) {
    // Has to name the same target that step_refusals checked, or the button would be enabled for
    // one move and ask for the other.
    r.stage = stage == cb::StageKind::Cluster ? cb::StageKind::Track : cb::StageKind::Cluster;
  }
  if (button(split_label(in.selected.size()), refused.split,
             "Move the selected rows onto a second track beside this one")) {
    r.split = in.selected;
  }
  if (button("Duplicate", refused.duplicate,
             "Put a copy of this track on the bench and work on that: a patch already fitted to one piece of surface "
             "is most of the way to the piece beside it (Ctrl+D)")) {
    r.duplicate = true;
  }
  if (button("Commit", refused.commit, "Write the track into the reconstruction")) r.commit_track = true;
  // Discard carries the item's label, where Commit and Duplicate only raise a flag.
  if (button("Discard", refused.discard, "Take this track off the bench")) r.discard = in.label;
}

// With a row, the fields wrap as part of it; with a null row they simply sit side by side. The
// settings are members, so every place that shows these fields edits the same numbers.
void TrackBody::show_split_settings(bool enabled, WrappedRow* row) {
  const float width = ImGui::GetFontSize() * 6.5f;
  if (row) row->next(width);
  // Whole numbers: a drag moves the count, and a value outside the range stays until it is changed.
  double pieces = static_cast<double>(split_settings.pieces);
  ImGui::SetNextItemWidth(width);
  if (w::drag_double("##split_pieces", pieces, 0.05f, 2.0, 8.0, "%.0f per axis",
                     {.hover = "How many pieces the patch is cut into along each of its two axes: a row of that many "
                               "along each axis for Finite Diff Normal, a grid of that many by that many for Grid "
                               "Plane Normal",
                      .enabled = enabled})
          .changed) {
    // Rounds before clamping: 3.6 becomes 4, and 12 becomes 8. The bounds are long because lround
    // returns long and clamp needs a single type.
    split_settings.pieces = static_cast<unsigned>(std::clamp(std::lround(pieces), 2L, 8L));
  }
  if (row) {
    row->next(width);
  } else {
    ImGui::SameLine();
  }
  ImGui::SetNextItemWidth(width);
  double overlap = split_settings.overlap_percent;
  if (w::drag_double("##split_overlap", overlap, 1.0f, 0.0, 90.0, "%.0f%% overlap",
                     {.hover = "How much neighbouring pieces overlap, as a share of a piece's side", .enabled = enabled})
          .changed) {
    // Kept as a double but always whole after a change, so the stored value is the one the field
    // displays: 33.4 is stored as 33.
    split_settings.overlap_percent = std::clamp(std::round(overlap), 0.0, 90.0);
  }
}

void TrackBody::show_toolbar_second_row(const ToolbarInputs& in, TrackBodyResponse& r) {
  WrappedRow row;
  row.next(0.0f);
  const bool cluster = in.track->stage_kind() == cb::StageKind::Cluster;
  // The cluster's explanation comes before the lock's own state, because the box is disabled in
  // that stage. The lock keeps its value meanwhile.
  const std::string_view lock_hover = cluster ? LOCK_CLUSTER_HOVER : lock ? LOCK_ON_HOVER : LOCK_OFF_HOVER;
  (void)w::checkbox("Lock", lock, {.hover = lock_hover, .enabled = !cluster});
  // An edit opened on another reconstruction's item is closed: its old label could name an item here.
  if (rename_edit && rename_recon != in.recon) rename_edit.reset();
  if (!rename_edit) {
    row.next(WrappedRow::button_width("Rename"));
    if (entry("Rename", in.busy_refusal, RENAME_TOOLTIP)) {
      // The pair holds the label the item had when the edit opened and the text being typed, which
      // starts out the same. The first half still says which item is meant once the text has
      // changed.
      rename_edit.emplace(in.label, in.label);
      rename_recon = in.recon;
    }
    return;
  }
  row.next(140.0f);
  ImGui::SetNextItemWidth(140.0f);
  // Enter ends the typing and submits; a click elsewhere only ends the typing.
  const ImGuiID was_typing = ImGui::GetID("##rename_was_typing");
  // The field has already stopped being active in the frame where Enter ends it, so last frame's
  // state has to be remembered; ImGui's window storage keeps it between frames.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const w::Response field = w::text_input("##rename_text", rename_edit->second);
  const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
  // Needs all three: typing last frame, not typing now, and Enter pressed in this frame. A click
  // elsewhere meets the first two but not the third, so the edit stays open. The stored flag must
  // be read before the next line overwrites it.
  const bool submitted_by_key = storage->GetBool(was_typing) && !field.active && enter;
  storage->SetBool(was_typing, field.active);
  row.next(WrappedRow::button_width("Set"));
  const bool set = w::button("Set").clicked;
  row.next(WrappedRow::button_width("Cancel"));
  const bool cancel = w::button("Cancel").clicked;
  if (submitted_by_key || set) {
    // The pair is copied out before the reset destroys it. Clearing the flag as well keeps the
    // next rename from starting as if its field had just been typed in.
    r.rename = *rename_edit;
    rename_edit.reset();
    storage->SetBool(was_typing, false);
  } else if (cancel) {
    rename_edit.reset();
    storage->SetBool(was_typing, false);
  }
}

}  // namespace vyo_explorer::track_view::body
