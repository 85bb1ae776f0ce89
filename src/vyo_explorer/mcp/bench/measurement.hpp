#pragma once

// The "cluster" and "track" measurement blocks of a bench observation row, and the pieces they share.
// They copy stored readings out and never refuse.

#include <array>
#include <optional>
#include <span>
#include <string>

#include "orvane_core/bench/track.hpp"
#include "vyo_explorer/mcp/command/command.hpp"

namespace vyo_explorer::mcp::bench {

namespace ss = orvane_core::patch::self_similarity;

// k rows of k cells when the length is a positive square k·k; none otherwise.
std::optional<Json> surface(std::span<const double> values);
Json ellipse(const ss::SelfSimilarityEllipse& e);
Json ellipse_units(const std::optional<ss::SelfSimilarityEllipseUnits>& units,
                   const std::optional<std::string>& world_space_unit);
Json ellipse_grid(const std::array<ss::SelfSimilarityEllipse, 9>& grid);
// Seventeen keys, or null without cluster-stage data.
Json cluster_measurement(const orvane_core::bench::Observation& observation);
// Twenty-two keys, or null without track-stage data.
Json track_measurement(const orvane_core::bench::Observation& observation,
                       const std::optional<std::string>& world_space_unit);

}  // namespace vyo_explorer::mcp::bench
