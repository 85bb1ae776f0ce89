/*
 * Gives each bench tool two ways in: a function with its own name, which tests can call directly,
 * and a handle overload chosen by the command's type. The overloads hold no logic of their own;
 * they forward the command and return the reply unchanged. A new tool therefore needs both a
 * declaration and an overload, or a call by command type will not find it. A reply holds either a
 * JSON object or an error sentence.
 */
#pragma once

// The bench tools' handlers: whole items, verdicts, thresholds, observations and the selection, and the eight patch
// and shape tools. Each answers at once.

#include "vyo_explorer/mcp/bench/frame.hpp"
#include "vyo_explorer/mcp/bench/listing.hpp"
#include "vyo_explorer/mcp/command/command.hpp"

namespace vyo_explorer::mcp::bench {

// Setting in or out is accepted for one observation at a time and also pins it, while pinning may
// cover all rows at once.
Reply set_bench_track_verdict(state::AppState& app, const commands::SetBenchTrackVerdict& c);
// Only the thresholds named in the command change: giving min_zncc 0.5 leaves max_shift_px as it
// was. The reply lists the full set.
Reply apply_bench_track_thresholds(state::AppState& app, const commands::ApplyBenchTrackThresholds& c);
Reply add_bench_track_observation(state::AppState& app, const commands::AddBenchTrackObservation& c);
// Repeated indices count once and the result is in ascending order, so {2, 0, 2} selects 0 and 2.
Reply select_bench_observations(state::AppState& app, const commands::SelectBenchObservations& c);

Reply create_bench_track(state::AppState& app, const commands::CreateBenchTrack& c);
Reply rename_bench_item(state::AppState& app, const commands::RenameBenchItem& c);
Reply duplicate_bench_item(state::AppState& app, const commands::DuplicateBenchItem& c);
Reply discard_bench_item(state::AppState& app, const commands::DiscardBenchItem& c);
Reply split_bench_track(state::AppState& app, const commands::SplitBenchTrack& c);
Reply commit_bench_track(state::AppState& app, const commands::CommitBenchTrack& c);

// The patch tools edit an item at the track stage and answer a cluster with an error. Without a
// track name they use the focused item.
Reply translate_bench_patch(state::AppState& app, const commands::TranslateBenchPatch& c);
Reply resize_bench_patch(state::AppState& app, const commands::ResizeBenchPatch& c);
Reply tilt_bench_patch(state::AppState& app, const commands::TiltBenchPatch& c);
Reply spin_bench_patch(state::AppState& app, const commands::SpinBenchPatch& c);
// The counterpart of spin_bench_patch for the cluster stage. It turns the shape of one
// observation, so it needs an observation index, and each of the two names the other when the
// stage is wrong.
Reply spin_bench_shape(state::AppState& app, const commands::SpinBenchShape& c);
Reply resize_bench_shape(state::AppState& app, const commands::ResizeBenchShape& c);
Reply shape_bench_observation(state::AppState& app, const commands::ShapeBenchObservation& c);
// A pixel outside the image is moved to its edge instead of being refused: {-40, 100} becomes (0,
// 100), and the reply gives the original under clamped_from.
Reply sight_bench_observation(state::AppState& app, const commands::SightBenchObservation& c);

// The tools above by command type, for the dispatcher.
inline Reply handle(state::AppState& app, const commands::FocusBenchItem& c) {
  // The focus function takes the label and item separately, so this overload unpacks the command
  // where most others pass it on whole.
  return focus_bench_item(app, c.reconstruction_label, c.item);
}
// The parameter has no name because its type alone picks the overload; the command's contents are
// not used.
inline Reply handle(state::AppState& app, const commands::UnfocusBenchItem&) { return unfocus_bench_item(app); }
inline Reply handle(state::AppState& app, const commands::SetBenchTrackVerdict& c) { return set_bench_track_verdict(app, c); }
inline Reply handle(state::AppState& app, const commands::ApplyBenchTrackThresholds& c) {
  return apply_bench_track_thresholds(app, c);
}
inline Reply handle(state::AppState& app, const commands::AddBenchTrackObservation& c) {
  return add_bench_track_observation(app, c);
}
inline Reply handle(state::AppState& app, const commands::SelectBenchObservations& c) {
  return select_bench_observations(app, c);
}
inline Reply handle(state::AppState& app, const commands::CreateBenchTrack& c) { return create_bench_track(app, c); }
inline Reply handle(state::AppState& app, const commands::RenameBenchItem& c) { return rename_bench_item(app, c); }
inline Reply handle(state::AppState& app, const commands::DuplicateBenchItem& c) { return duplicate_bench_item(app, c); }
inline Reply handle(state::AppState& app, const commands::DiscardBenchItem& c) { return discard_bench_item(app, c); }
inline Reply handle(state::AppState& app, const commands::SplitBenchTrack& c) { return split_bench_track(app, c); }
inline Reply handle(state::AppState& app, const commands::CommitBenchTrack& c) { return commit_bench_track(app, c); }
inline Reply handle(state::AppState& app, const commands::TranslateBenchPatch& c) { return translate_bench_patch(app, c); }
inline Reply handle(state::AppState& app, const commands::ResizeBenchPatch& c) { return resize_bench_patch(app, c); }
inline Reply handle(state::AppState& app, const commands::TiltBenchPatch& c) { return tilt_bench_patch(app, c); }
inline Reply handle(state::AppState& app, const commands::SpinBenchPatch& c) { return spin_bench_patch(app, c); }
inline Reply handle(state::AppState& app, const commands::SpinBenchShape& c) { return spin_bench_shape(app, c); }
inline Reply handle(state::AppState& app, const commands::ResizeBenchShape& c) { return resize_bench_shape(app, c); }
inline Reply handle(state::AppState& app, const commands::ShapeBenchObservation& c) {
  return shape_bench_observation(app, c);
}
inline Reply handle(state::AppState& app, const commands::SightBenchObservation& c) {
  return sight_bench_observation(app, c);
}

}  // namespace vyo_explorer::mcp::bench
