#pragma once

// One row of the observation table: what it showed (its summary, for tests and readers of the frame),
// the colours of its grids, and what the table hands every row.

#include <imgui.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "orvane_core/bench/track.hpp"
#include "vyo_explorer/track_view/observation_table.hpp"
#include "vyo_explorer/track_view/table.hpp"

namespace vyo_explorer::track_view::body {

inline constexpr float kRowHeight = 54.0f;

// The grid colours: none for a value that is not finite.
std::optional<ImU32> zncc_cell_color(double v);
std::optional<ImU32> self_similarity_cell_color(double r);
// Every channel, alpha included, times f, plus 0.5, clamped and truncated.
ImU32 multiplied(ImU32 colour, float f);

// What one drawn row showed.
struct RowSummary {
  std::size_t row = 0;
  std::uint32_t image = 0;
  orvane_core::bench::Verdict verdict = orvane_core::bench::Verdict::Out;
  bool pinned = false;
  std::optional<table::Judgement> judgement;  // as shown
  std::optional<ImU32> tint;                  // of the first column
  bool highlighted = false;                   // under the pointer, or its image highlighted
  std::string first_text;                     // "Keep" or the verdict text
  std::string first_hover;
  std::optional<std::string> crop_hover;
  std::array<std::string, 4> readings;  // ZNCC, Shift, Proj. err, Self-similarity
  std::string zoom_text;
  std::string status_text;
  std::optional<table::BarChecks> checks;  // as used for colours
  std::optional<std::array<double, 4>> jacobian;
  std::optional<orvane_core::bench::Grid9> zncc_grid, radius_grid;
  std::optional<orvane_core::patch::self_similarity::SelfSimilarityEllipseUnits> ellipse, ellipse_middle;
  float dim = 1.0f;
  bool tile = false, crop = false, plot = false;
  // Screen points: the row, and the picture inside the Crop square.
  ImVec2 min{0, 0}, max{0, 0};
  std::optional<std::pair<ImVec2, ImVec2>> crop_rect;
};

// What the table hands each row.
struct RowContext {
  Columns columns;
  bool editable = false;
  bool track_stage = true;
  std::optional<std::uint32_t> highlighted;  // the highlighted image of this reconstruction
  std::span<const std::size_t> selected;
  std::optional<std::string> refusal;  // of bench edits
};

// The row menu's unpin entry as the row prepares it: label, rows, and the sentence when there are none.
struct UnpinEntry {
  std::string label;
  std::vector<std::size_t> rows;
  std::string empty_sentence;
};
UnpinEntry unpin_entry_for(const orvane_core::bench::EditableTrack& track, std::size_t row,
                           std::span<const std::size_t> selected, const std::optional<std::string>& refusal);

}  // namespace vyo_explorer::track_view::body
