#pragma once

// What the whole-item bench operations give back.

#include <cstdint>
#include <optional>
#include <string>

#include "orvane_core/bench/track.hpp"

namespace vyo_explorer::state {

// A commit that succeeded: the point it replaced, the point written (or already holding the track),
// and whether a version was pushed.
struct CommitOutcome {
  std::optional<std::uint32_t> replaced;
  std::uint32_t point = 0;
  bool changed = false;
  bool operator==(const CommitOutcome&) const = default;
};

}  // namespace vyo_explorer::state
