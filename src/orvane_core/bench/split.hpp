#pragma once

// Making a second bench item out of one: splitting observations off into a track beside it, or copying it.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "orvane_core/bench/bench.hpp"
#include "orvane_core/bench/stage.hpp"

namespace orvane_core::reconstruction {
class EditedReconstruction;
}

namespace orvane_core::bench {

struct SplitError {
  enum class Kind { NoSuchTrack = 0, NothingNamed = 1, EverythingNamed = 2, PastTheEnd = 3, Downgrade = 4 };
  Kind kind = Kind::NoSuchTrack;
  std::string label;
  std::size_t index = 0;
  std::size_t count = 0;
  std::optional<StageError> stage;
  std::string message() const;
};

struct SplitReport {
  std::string label;  // the second track's
  std::size_t moved = 0;
  std::size_t kept = 0;
};

struct DuplicateError {
  std::string label;
  std::string message() const;
};

struct DuplicateReport {
  std::string label;
  std::string from;
  std::size_t observation_count = 0;
};

// Moves the named observations of the item called `label` into a second track, "{label}-split", put at
// the end without an origin; a track-stage item's second track goes down to the cluster stage.
std::expected<std::pair<Bench, SplitReport>, SplitError> split(const Bench& bench,
                                                               const reconstruction::EditedReconstruction& edited,
                                                               std::string_view label,
                                                               std::span<const std::size_t> observations);

// Puts a copy of the item, without its origin, at the end as "{label} copy".
std::expected<std::pair<Bench, DuplicateReport>, DuplicateError> duplicate(const Bench& bench, std::string_view label);

}  // namespace orvane_core::bench
