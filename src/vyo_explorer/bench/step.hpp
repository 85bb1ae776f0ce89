#pragma once

// Small pieces every bench step shares: putting a new track in an item's place, the clamping note of a
// sentence, and the created-points record of a commit. Pure functions: no model access, no log.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orvane_core/bench/bench.hpp"
#include "orvane_core/bench/commit.hpp"
#include "vyo_explorer/document/history.hpp"

namespace vyo_explorer::bench {

using Pixel = std::array<double, 2>;

// The bench in which the item called `label` holds `track`, keeping its place, label and identity.
std::expected<orvane_core::bench::Bench, std::string> install(const orvane_core::bench::Bench& bench,
                                                              std::string_view label,
                                                              orvane_core::bench::EditableTrack track);

// ", clamped to the photograph from (x, y) to (x, y)" with one decimal each; empty without `clamped_from`.
std::string clamp_note(const std::optional<Pixel>& clamped_from, const Pixel& pixel);

// The record a commit's version carries of the point it created; none when it replaced one.
std::optional<document::CreatedPoints> created_points(const orvane_core::reconstruction::EditedReconstruction& edited,
                                                      const orvane_core::bench::CommitReport& report);

}  // namespace vyo_explorer::bench
