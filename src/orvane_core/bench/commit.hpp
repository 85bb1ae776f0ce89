#pragma once

// Writing one track-stage track into an edited reconstruction as one point, from what the track carries:
// nothing is triangulated or measured here.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core/reconstruction/edited/row_map.hpp"

namespace orvane_core::bench {

struct CommitReport {
  reconstruction::PointMap map;
  std::optional<std::uint32_t> replaced;  // the origin point the written one took the place of
  std::size_t observation_count = 0;      // the in observations, each written
  std::uint32_t point = 0;                // the written point, or the origin when nothing was written
  bool changed = false;

  // The points the commit deleted because in observations were taken from them, ascending.
  std::vector<std::uint32_t> absorbed() const;
  // The sentence an action log records, with the reconstruction's name.
  std::string label(std::string_view node) const;
};

struct CommitError {
  enum class Kind {
    ClusterStage = 0,
    SiftFeatures = 1,
    TooFewIn = 2,
    NoPosition = 3,
    NoFrame = 4,
    NoBitmap = 5,
    NoKeypoint = 6,
    ImagePastEnd = 7,
    Edit = 8,
  };
  Kind kind = Kind::ClusterStage;
  std::size_t count = 0;        // TooFewIn: the in count; ImagePastEnd: the image count
  std::size_t observation = 0;  // NoKeypoint
  std::uint32_t image = 0;      // NoKeypoint, ImagePastEnd
  std::optional<reconstruction::EditError> edit;
  std::string message() const;
};

// Writes the track as one point: over its origin when the origin names a live point (and, when
// `target_version` is given, was read in that version), else as a new point; points that in observations
// were taken from are deleted. A write that would leave the origin point exactly as it is writes nothing.
std::expected<std::pair<reconstruction::EditedReconstruction, CommitReport>, CommitError> commit(
    const reconstruction::EditedReconstruction& edited, const EditableTrack& track,
    std::optional<std::uint64_t> target_version = std::nullopt);

}  // namespace orvane_core::bench
