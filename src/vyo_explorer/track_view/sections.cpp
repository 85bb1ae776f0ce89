/*
 * Lays out the patch picture and a column of text and controls, for a track being edited and for a
 * point only being viewed. Both sections take the same path: the picture is submitted,
 * begin_section_column measures it and opens a group, the column is filled, and EndGroup closes
 * it. The edited section adds the toolbar rows and hands the bar box's result back to its caller;
 * the viewed one shows a hint and the evaluation and drops that result. The functions that build
 * hover and line texts make no ImGui calls and can be used without a frame.
 */
#include "vyo_explorer/track_view/sections.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/track_view/body.hpp"
#include "vyo_explorer/track_view/toolbar.hpp"

namespace vyo_explorer::track_view::body {

namespace cb = orvane_core::bench;
namespace w = vyo_explorer::widgets;

namespace {

constexpr float TRACK_PATCH_SIDE = 64.0f;

// The picture on the left, then the column beside it.
// Beside the patch where that leaves the section room for its longest words; in a narrower panel below it,
// where a word beside it would break between its letters.
void begin_section_column() {
  // Must run straight after the picture, since GetItemRectMax describes the last item submitted.
  // The content edge is relative to the window, so the window position is added to compare both on
  // screen. With the picture ending at 72 and the words 130 wide, a right edge at 300 leaves 220
  // and the column goes beside; at 200 it leaves 120 and the column goes below. The group stays
  // open for the caller to end.
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  if (right - (ImGui::GetItemRectMax().x + 8.0f) >= ImGui::CalcTextSize("geometry search min").x) ImGui::SameLine(0.0f, 8.0f);
  ImGui::BeginGroup();
}

}  // namespace

std::string_view track_patch_hover(bool has_texture, bool track_stage, bool on_bench) {
  // The stage is decided first, so on_bench changes the text only at the track stage.
  if (!track_stage) {
    return has_texture ? "The cluster's template, which every member registers onto"
                       : "No template yet: the cluster's first evaluation cuts one";
  }
  if (!has_texture) {
    return on_bench ? "No patch yet: fit the track to fuse its observations into one" : "The point has no stored patch";
  }
  return on_bench ? "The track's patch: the consensus of its observations, which a commit writes as the point's "
                    "stored patch"
                  : "The point's stored patch: the consensus of its observations";
}

void show_track_patch(const TextureHandle* texture, bool track_stage, bool on_bench) {
  const ImVec2 side(TRACK_PATCH_SIDE, TRACK_PATCH_SIDE);
  (void)w::hit_area("##track_patch", side, "", {.hover = track_patch_hover(texture != nullptr, track_stage, on_bench)});
  // The hit area is the item, and the picture is painted over its rectangle through the draw list.
  // Painting there adds no item, so the hit area is still the last one when begin_section_column
  // measures it.
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max(min.x + side.x, min.y + side.y);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (texture != nullptr) {
    draw->AddImage(texture->id, min, max);
  } else {
    draw->AddRectFilled(min, max, ImGui::GetColorU32(ImGuiCol_FrameBg), 2.0f);
  }
}

BarBoxResult geometry_search_box(cb::Thresholds& bars, bool locked, std::string_view hover) {
  constexpr std::string_view label = "geometry search min relative ZNCC (%)";
  // Sized from the font so that the box grows with the text: 56 wide at a font size of 14.
  const float box_width = ImGui::GetFontSize() * 4.0f;
  WrappedRow row;
  // Label and box each announce their width to the row before being drawn. The end pointer is
  // passed because a string_view carries its length instead of relying on a terminator.
  row.next(ImGui::CalcTextSize(label.data(), label.data() + label.size()).x);
  ImGui::AlignTextToFramePadding();
  // A panel narrower than the label wraps it instead of cutting it at the edge.
  ImGui::PushTextWrapPos(0.0f);
  w::label(label, {.weak = locked},
           {.hover = "The bar Find matches by geometry admits a photograph by: its ZNCC to the track's reference "
                     "appearance, as a percent of the track's own agreement with that reference. It judges no row, so "
                     "moving it changes no verdict."});
  ImGui::PopTextWrapPos();
  row.next(box_width);
  ImGui::SetNextItemWidth(box_width);
  // The field points at the caller's own threshold, not at a copy.
  NumberField field = percent(NumberField{.id = "##geometry_search_min_relative_zncc",
                                          .value = &bars.geometry_search_min_relative_zncc,
                                          .parse = {}});
  return bar_box(field, locked, hover);
}

std::string place_line(const cb::EditableTrack& track) {
  // A track without a cluster stage must hold a track stage, which is dereferenced below.
  if (const cb::ClusterStage* cluster = track.cluster_stage()) {
    std::string line = fmt::format("Reference: observation {}", cluster->reference);
    if (cluster->cut_template) return line + fmt::format(", template {}", cluster->cut_template->resolution);
    return line + ", no template cut yet";
  }
  const cb::TrackStage& stage = *track.track_stage();
  // The condition is added only to a finite position; a track at infinity leaves it out even when
  // a number is stored. 12.345 is shown as 12.3.
  if (stage.position && !stage.at_infinity && stage.condition_number) {
    return position_text(track) + fmt::format(", condition {:.1f}", *stage.condition_number);
  }
  return position_text(track);
}

std::string viewed_hint(const std::optional<std::string>& on_bench) {
  if (on_bench) return fmt::format("On the bench as {}. Tick {} to open it.", *on_bench, EDIT_LABEL);
  return fmt::format("Tick {} to work on this track.", EDIT_LABEL);
}

BarBoxResult TrackBody::show_edited_section(const ToolbarInputs& in, bool locked, std::string_view hint,
                                            TrackBodyResponse& r) {
  const cb::EditableTrack& track = *in.track;
  // Either level of track_patch can be empty, and both cases give null, which draws the
  // placeholder. Otherwise this is the address of the handle the body holds.
  const TextureHandle* texture = track_patch && *track_patch ? &**track_patch : nullptr;
  show_track_patch(texture, track.stage_kind() == cb::StageKind::Track, true);
  begin_section_column();
  // Beside the patch a narrow panel wraps the line between its numbers instead of cutting it.
  ImGui::PushTextWrapPos(0.0f);
  w::label(place_line(track));
  ImGui::PopTextWrapPos();
  show_toolbar_first_row(in, r);
  show_toolbar_second_row(in, r);
  // The toolbar rows report through r, while the bar's result is returned separately for the
  // caller to act on.
  const BarBoxResult bar = geometry_search_box(thresholds, locked, hint);
  ImGui::EndGroup();
  return bar;
}

void TrackBody::show_viewed_section(const cb::EditableTrack& track, const std::optional<std::string>& on_bench) {
  const TextureHandle* texture = track_patch && *track_patch ? &**track_patch : nullptr;
  // The false says that this is the viewed section, even when the point also has a track on the
  // bench; that name only reaches the hint. The bar box below is left unlocked here, so the member
  // thresholds can still be changed.
  show_track_patch(texture, track.stage_kind() == cb::StageKind::Track, false);
  begin_section_column();
  ImGui::PushTextWrapPos(0.0f);
  w::label(viewed_hint(on_bench), {.weak = true});
  ImGui::PopTextWrapPos();
  ImGui::AlignTextToFramePadding();
  show_evaluation(evaluation);
  (void)geometry_search_box(thresholds, false, VIEWED_BAR_HOVER);
  ImGui::EndGroup();
}

}  // namespace vyo_explorer::track_view::body
