#pragma once

// Reading a track-stage track as it stands: every observation scored against the leave-one-out
// consensus of the others where it already sits, then the unpinned verdicts repainted by the track's
// bars. Nothing but the readings, the verdicts and the repaint mark changes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <unordered_map>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/bench/evaluate_report.hpp"
#include "orvane_core/bench/rounds.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::reconstruction {
class EditedReconstruction;
}

namespace orvane_core::bench {

// What the congealing localiser found in one view of a round.
struct LocalizedView {
  std::uint32_t image = 0;
  Vec2d keypoint{0.0, 0.0};
  double zncc = 0.0;  // leave-one-out
  double zncc_middle = 0.0;
  Grid9 zncc_grid{};
};

// One round's members for the localiser: images with a seed each (or none).
struct RoundMember {
  std::uint32_t image = 0;
  std::optional<Vec2d> seed;
};

// Localises the patch in each member's view by one congealing round against the others, searching
// `search` patch-grid px at side `resolution`; refuses with OutOfMemory or Cancelled.
using RoundLocalizer = std::function<std::expected<std::vector<LocalizedView>, EvaluateError>(
    const OrientedPatch& patch, std::span<const ProjectedImage> views, std::span<const RoundMember> members,
    double search, std::uint32_t resolution, const orvane_progress::Progress& progress)>;

struct TrackReadingOptions {
  PlanSettings plan;                    // the localiser's grazing bar and R, and max_seed_offset_px (64)
  double search_resolution_multiplier = 1.0;
  std::uint64_t max_cache_bytes = 268435456;  // 256 MiB for the tiles of one round
};

// The side R every track-stage tile is read on: the stored bitmaps' resolution when the reconstruction
// has them, else `fallback`; at least 2.
std::uint32_t patch_resolution(const reconstruction::EditedReconstruction& edited, std::uint32_t fallback);

using ReadingMap = std::unordered_map<std::size_t, Reading>;
using ReasonMap = std::unordered_map<std::size_t, Unmeasured>;

// Reads one round into the maps; a contested round adds a reading for its contested observation only,
// since the first reading of an observation wins.
std::expected<void, EvaluateError> read_round(const EditableTrack& track, std::span<const ProjectedImage> views,
                                              const OrientedPatch& patch, std::span<const std::size_t> round,
                                              const TrackReadingOptions& options, const RoundLocalizer& localizer,
                                              const orvane_progress::Progress& progress, ReadingMap& readings,
                                              ReasonMap& reasons);

// The whole track-stage reading with its repaint (phases "localize" and "self-similarity"). A cluster-stage
// track is a contract break here.
std::expected<std::pair<EditableTrack, EvaluateReport>, EvaluateError> evaluate_track_stage(
    const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
    std::span<const ProjectedImage> views, const TrackReadingOptions& options, const RoundLocalizer& localizer,
    const orvane_progress::Progress& progress);

}  // namespace orvane_core::bench
