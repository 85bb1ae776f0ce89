#pragma once

// Where the landing hands the bench tools' and index builders' results over: a track built at a pixel
// is put on the bench and committed, the tracks found nearby are put on the bench (and committed when
// asked), and written index files are attached to the node.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "vyo_explorer/background/finished.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::background {

struct BenchLanded {
  Outcome outcome;
  std::optional<action_log::Kind> kind;  // instead of the operation's kind
  bool changed = false;
  std::optional<std::uint32_t> select_point;
  std::optional<bench::track_at_pixel::CreatedTrack> created;
  std::shared_ptr<const bench::nearby_tracks::FoundNearby> nearby;
  // A step of its own that follows the task's row in the Action Log, such as a commit.
  std::function<void(BenchLanded&)> after_row;

};

BenchLanded land_track_at_pixel(state::AppState& app, std::size_t node_index,
                                const bench::track_at_pixel::TrackAtPixelRun& run);
BenchLanded land_nearby_tracks(state::AppState& app, std::size_t node_index,
                               const bench::nearby_tracks::NearbyTracksRun& run);
// Attaches what an index build wrote to the node; a refused cluster-patch load is written as a bench row.
void attach_index_files(state::AppState& app, std::size_t node_index, const IndexFiles& files);

}  // namespace vyo_explorer::background
