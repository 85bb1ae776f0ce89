// The viewed point's track: built on a scratch bench the first time Track View shows the point, then
// kept among the eight most recently shown.

#include <fmt/format.h>

#include "orvane_core/bench/steps.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::state {

namespace cb = orvane_core::bench;
namespace live = bench::live;

// Nothing unless the selected point belongs to the selected reconstruction and its current version
// still holds it. The version's `recon_serial` is part of the key, so a version with another
// serial asks for a track of its own.
std::optional<ViewedKey> AppState::viewed_key() const {
  if (!selected_recon || !selected_point || selected_point->first != *selected_recon) return std::nullopt;
  const ReconId recon = *selected_recon;
  // Track View shows the focused item instead.
  if (focused_item_label(recon)) return std::nullopt;
  const SceneNode* n = node(recon);
  // Tested before `edited()` is asked for the point, so a released version is not read.
  if (!n || n->history.current_version().released()) return std::nullopt;
  if (!n->edited().point(selected_point->second)) return std::nullopt;
  return ViewedKey{n->history.current_version().recon_serial, recon, selected_point->second};
}

void AppState::refresh_viewed_track() {
  viewed_tracks.shown = true;
  const auto key = viewed_key();
  if (!key) {
    viewed_tracks.current.reset();
    return;
  }
  // A track that is already kept is only moved forward, which spares building it again.
  if (viewed_tracks.bring_forward(*key)) {
    viewed_tracks.current = key;
    return;
  }
  const SceneNode* n = node(key->recon);
  if (!n) {
    viewed_tracks.current.reset();
    return;
  }
  const auto& version = n->history.current_version();
  const std::string label = scene::point_id(*n, key->point);
  // The bench is a temporary empty one, so the node's own bench is untouched. The track is looked
  // up by the label that the step reports back.
  auto put = cb::create_track(cb::Bench{}, n->edited(), key->point, version.serial.value, label);
  cb::SharedTrack track = put ? put->first.track(put->second.label) : nullptr;
  if (!track) {
    viewed_tracks.current.reset();
    return;
  }
  live::Evaluation status = live::Evaluation::pending();
  if (const cb::TrackStage* stage = track->track_stage(); stage && !stage->frame)
    status = live::Evaluation::unevaluable(fmt::format(
        "Cannot evaluate {}: {}", label, cb::EvaluateError{cb::EvaluateError::Kind::NoPatchFrame, 0, 0}.message()));
  viewed_tracks.insert(bench::viewed::ViewedTrack{std::move(status), label, std::move(track), *key});
  viewed_tracks.current = key;
}

std::optional<std::vector<std::optional<cb::Verdict>>> AppState::viewed_verdicts() const {
  const auto& current = viewed_tracks.current;
  // The key is worked out again here, so a `current` left from an earlier selection or version
  // gives no verdicts.
  if (!current || viewed_key() != current) return std::nullopt;
  const auto* entry = viewed_tracks.find(*current);
  if (!entry || !entry->track) return std::nullopt;
  // Judged on a copy, so the kept track retains its own thresholds.
  cb::EditableTrack judged = *entry->track;
  judged.thresholds = track_view_thresholds;
  return cb::verdicts_if_unpinned(judged);
}

}  // namespace vyo_explorer::state
