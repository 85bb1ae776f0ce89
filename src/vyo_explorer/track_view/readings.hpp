#pragma once

// How Track View words the readings of a bench track: digits, dashes and "NaN", the ZNCC and
// self-similarity cells, the Status cell, the position line and the self-similarity ellipse table; and
// the whole-percentage number field behind every threshold box.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvane_core/bench/track.hpp"
#include "vyo_explorer/track_view/evaluation_status.hpp"

namespace vyo_explorer::track_view::body {

using orvane_core::patch::self_similarity::SelfSimilarityEllipse;
using orvane_core::patch::self_similarity::SelfSimilarityEllipseUnits;

// Two significant digits below 10, a whole number from 10 up, never in exponent form.
std::string significant(double x);
// `significant`, "NaN" when not finite, "+" appended for a lower bound.
std::string bounded_number(double x, bool at_least);
// One decimal, "3+" from 3 up (the largest radius searched), "NaN" when not finite.
std::string radius_number(double r);
// `radius_number` and " px", or "NaN".
std::string finite_or_nan(double r);
// A ZNCC fraction as a whole percentage ("63%"), "NaN" when not finite.
std::string zncc_percent(double v);

std::string self_similarity_text(std::optional<double> whole, std::optional<double> middle);
std::string zncc_text(std::optional<double> whole, std::optional<double> middle);
std::string zncc_sentence(std::optional<double> whole, std::optional<double> middle);

// ZNCC, Shift, Projection error, Self-similarity, Status.
using Cells = std::array<std::string, 5>;
Cells measured(const orvane_core::bench::Observation& observation, bool track_stage);
Cells measurements(const orvane_core::bench::Observation& observation, bool track_stage, const EvaluationStatus& status);

std::string position_text(const orvane_core::bench::EditableTrack& track);

using AxisFormatter = std::function<std::string(double value, bool at_least)>;
std::string ellipse_text(const SelfSimilarityEllipse& ellipse, const AxisFormatter& axis, std::string_view unit_suffix);
// The ellipse table for a monospace label; none when both sets are absent.
std::optional<std::string> self_similarity_ellipse_text(const std::optional<SelfSimilarityEllipseUnits>& whole,
                                                        const std::optional<SelfSimilarityEllipseUnits>& middle,
                                                        const std::optional<std::string>& world_unit);

// A number field as the threshold boxes draw it.
struct NumberField {
  std::string id;  // the widget label, "##" part included
  double* value = nullptr;
  double min = 0.0;
  double max = 0.0;
  double speed = 1.0;                      // value per point of drag
  double shown_scale = 1.0;                // what the field shows is value × this
  int decimals = 3;                        // of the shown value
  std::function<std::optional<double>(std::string_view)> parse;  // typed text to value; none ignores it
};

// The field set up to edit a fraction as a whole percentage.
NumberField percent(NumberField field);
// A typed percentage as a fraction: " 70 %" and "70%%" give 0.7; text that does not read gives none.
std::optional<double> parse_percent(std::string_view text);

struct BarBoxResult {
  bool dragging = false;
  bool committed = false;
};
// Draws the field (disabled with its hover text when locked); committed when a value is final this frame.
BarBoxResult bar_box(NumberField& field, bool locked, std::string_view hover);

}  // namespace vyo_explorer::track_view::body
