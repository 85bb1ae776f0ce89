#pragma once

// The two read-only bench tools: the listing of a node's bench and the reading of one bench track, with
// the reply pieces other tools share. Window thread only; they change nothing and answer at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>

#include "vyo_explorer/mcp/bench/frame.hpp"

namespace vyo_explorer::mcp::bench {

Reply get_bench(const state::AppState& app, const std::string& reconstruction_label);
Reply get_bench_track(const state::AppState& app, const std::string& reconstruction_label,
                      const std::optional<std::string>& track);

// {"reason", "running", "state"} of the item's live reading; never refuses.
Json evaluation(const state::AppState& app, scene::ReconId recon, std::string_view label);
// The same block from a reading state (none reads as evaluating) and whether a reading runs.
Json evaluation_of(const std::optional<vyo_explorer::bench::live::Evaluation>& state, bool running);
// One row per observation, in the track's order; never refuses.
Json observation_rows(const state::AppState& app, scene::ReconId recon, const orvane_core::bench::EditableTrack& track);
Json provenance(const orvane_core::bench::Provenance& provenance);
// [x, y] where the observation sits, or null.
Json observation_pixel(const orvane_core::bench::Observation& observation);
// [least, most] patch-grid px per photograph px of the row-major Jacobian; none edge on or degenerate.
std::optional<std::array<double, 2>> patch_zoom(const std::array<double, 4>& jacobian);
inline Reply handle(state::AppState& app, const commands::GetBench& c) { return get_bench(app, c.reconstruction_label); }
inline Reply handle(state::AppState& app, const commands::GetBenchTrack& c) {
  return get_bench_track(app, c.reconstruction_label, c.track);
}

}  // namespace vyo_explorer::mcp::bench
