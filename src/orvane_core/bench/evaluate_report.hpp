#pragma once

// What a reading of a track reports, its refusals, and the repaint that closes every reading.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "orvane_core/bench/track.hpp"

namespace orvane_core::bench {

struct EvaluateReport {
  StageKind stage = StageKind::Track;
  std::size_t measured = 0;
  std::size_t unmeasured = 0;
  std::size_t turned_in = 0;
  std::size_t turned_out = 0;
  std::optional<std::size_t> reference;  // cluster stage: the observation the template was cut at
  std::optional<Vec3> position;          // track stage: the position, or the bearing at infinity
  bool at_infinity = false;
  std::optional<double> condition_number;

  // "measured 3 of 4 observations at (…)", with the stage's piece and the bars' turns.
  std::string to_string() const;
};

struct EvaluateError {
  enum class Kind { ViewCount, NoView, NoPatchFrame, OverBudget, OutOfMemory, Cancelled };
  Kind kind = Kind::ViewCount;
  std::uint64_t first = 0;   // views, image, bytes needed, bytes
  std::uint64_t second = 0;  // images, budget
  std::string message() const;
  bool operator==(const EvaluateError&) const = default;
};

// Closes a reading: unless `input` was already repainted, the bars paint the re-read track's unpinned
// verdicts, the report takes the turns, and a run that turned anything marks the track.
EditableTrack repaint(const EditableTrack& input, EditableTrack reread, EvaluateReport& report);

}  // namespace orvane_core::bench
