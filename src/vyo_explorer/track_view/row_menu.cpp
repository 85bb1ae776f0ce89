// The two menus of an edited row: the keep switch's, which unpins, and the row's, which also searches,
// builds the index files and accepts a refused walk. An entry only writes its request and closes the menu.

#include <imgui.h>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/track_view/body.hpp"

namespace vyo_explorer::track_view::body {

namespace cb = orvane_core::bench;

namespace {

constexpr std::string_view kUnpinOne = "Unpin, let the thresholds decide";

// A plain entry: disabled with its refusal as hover text, else its own hover text; true when chosen.
bool row_menu_entry(std::string_view label, const std::optional<std::string>& refusal, std::string_view hover) {
  namespace w = vyo_explorer::widgets;
  const w::Response r = w::menu_item(label, {}, false, {.hover = refusal ? std::string_view(*refusal) : hover, .enabled = !refusal});
  return !refusal && r.clicked;
}

}  // namespace

void TrackBody::draw_keep(const cb::Observation& observation, std::size_t row, TrackBodyResponse& r) {
  if (table::unpin_entry(kUnpinOne, observation.pinned, "The thresholds already decide this verdict: it is not pinned.")) {
    r.unpin = std::vector<std::size_t>{row};
    ImGui::CloseCurrentPopup();
  }
}

void TrackBody::row_menu(const state::AppState& app, const scene::SceneNode& node, const cb::EditableTrack& track,
                         std::size_t row, const UnpinEntry& unpin, bool track_stage, TrackBodyResponse& r) {
  const std::string label = entered ? entered->label : std::string();
  // 1. Unpin.
  if (table::unpin_entry(unpin.label, !unpin.rows.empty(), unpin.empty_sentence)) {
    r.unpin = unpin.rows;
    ImGui::CloseCurrentPopup();
  }
  ImGui::Separator();
  // 3. Search by SIFT query, or build the index files it needs.
  const auto index = app.sift_indexes.find(node.id);
  const state::SiftIndex* open = index != app.sift_indexes.end() && index->second ? &*index->second : nullptr;
  if (open != nullptr && !open->stale_reason) {
    if (row_menu_entry("Find matches by SIFT query", app.bench_search_refusal(node.id, label, row),
                       "Ask the SIFT index which other photographs hold the patch around this observation, and add "
                       "each to the track")) {
      r.descriptor_search = row;
      ImGui::CloseCurrentPopup();
    }
  } else {
    std::optional<std::string> refusal = app.busy_refusal(node.id);
    if (!refusal && !node.path) refusal = "Save " + node.label + " first: the index files are written beside the .zuvo file.";
    if (!refusal && sift_refusal && sift_refusal->first == node.id) refusal = sift_refusal->second;
    const std::string hover =
        open != nullptr ? *open->stale_reason
                        : "No SIFT index is open. Build this reconstruction's index files, its SIFT index and its "
                          "cluster patches, beside its .zuvo. Runs on a worker thread, and does not then run the "
                          "search.";
    if (row_menu_entry(app.index_files_build_label(node.id), refusal, hover)) {
      r.build_index_files = true;
      ImGui::CloseCurrentPopup();
    }
  }
  if (!track_stage) return;
  // 4. Search by geometry.
  if (row_menu_entry("Find matches by geometry", app.bench_geometry_search_refusal(node.id, label, row),
                     "Project this track's patch into the reconstruction's other cameras, vet their patches against "
                     "this observation and the accepted views, and add each match to the track")) {
    r.geometry_search = row;
    ImGui::CloseCurrentPopup();
  }
  // 5. Accept a walk the last fit refused.
  if (row < track.observations.size()) {
    if (const auto walk = table::accepted_walk(track.observations[row])) {
      if (row_menu_entry("Accept walk", app.bench_edit_refusal(node.id), *walk)) {
        r.accept_walk = row;
        ImGui::CloseCurrentPopup();
      }
    }
  }
}

}  // namespace vyo_explorer::track_view::body
