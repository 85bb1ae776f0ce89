#pragma once

// Stage changes of a track. The downgrade, track to cluster, re-seeds every observation at its site with
// the shape the frame projects to there; it reads no photograph.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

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
  std::optional<std::string> fit_text;  // the upgrade's fit report as text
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

}  // namespace orvane_core::bench
