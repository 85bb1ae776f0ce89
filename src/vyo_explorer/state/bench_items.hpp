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

// The text naming the viewed bars a point takes with it onto the bench.
std::string viewed_bars_phrase(const orvane_core::bench::Thresholds& bars);

}  // namespace vyo_explorer::state
