#pragma once

// Stage changes of a track. The downgrade, track to cluster, re-seeds every observation at its site with
// the shape the frame projects to there; it reads no photograph.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "orvane_core/bench/fit.hpp"
#include "orvane_core/bench/fit_error.hpp"
#include "orvane_core/bench/track.hpp"

namespace orvane_core::reconstruction {
class EditedReconstruction;
}

namespace orvane_core::bench {

struct StageReport {
  StageKind from = StageKind::Cluster;
  StageKind to = StageKind::Cluster;
  bool changed = false;
  std::optional<FitReport> fit;          // the upgrade's fit report
  std::optional<std::size_t> reference;  // the downgrade's reference observation

  // ": {fit}" after an upgrade, ", cut around observation {}" after a downgrade, empty otherwise.
  std::string detail() const;
};

struct StageError {
  enum class Kind { Fit = 0, NoFrame = 1, NoPosition = 2, NoSeed = 3 };
  Kind kind = Kind::NoFrame;
  std::optional<FitError> fit;
  std::string message() const;
  bool operator==(const StageError&) const = default;
};

// The refusal a change to `stage` would meet before any image is read, or none.
std::optional<StageError> set_stage_preconditions(const EditableTrack& track, StageKind stage);

// Puts a track-stage track down to the cluster stage; a cluster-stage track comes back unchanged.
std::expected<std::pair<EditableTrack, StageReport>, StageError> downgrade_to_cluster(
    const EditableTrack& track, const reconstruction::EditedReconstruction& edited);

// Lifts a cluster-stage track to the track stage: its ins triangulated at their sites, a patch framed
// from one in's shape, then the track-stage fit from that frame; a track-stage track comes back unchanged.
std::expected<std::pair<EditableTrack, StageReport>, StageError> upgrade_to_track(
    const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
    std::span<const ProjectedImage> views, const FitOptions& options, const orvane_progress::Progress& progress);

// Puts the track into `stage`; the stage it already has changes nothing.
std::expected<std::pair<EditableTrack, StageReport>, StageError> set_stage(
    const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
    std::span<const ProjectedImage> views, StageKind stage, const FitOptions& options,
    const orvane_progress::Progress& progress);

}  // namespace orvane_core::bench
