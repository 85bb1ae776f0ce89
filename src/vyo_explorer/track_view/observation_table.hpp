#pragma once

// The observation table's fixed layout, its headings with their hover texts, and the sort order of its
// rows: the keys of each column, with rows that have no key kept last in either direction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <imgui.h>

#include "orvane_core/bench/track.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/track_view/evaluation_status.hpp"
#include "vyo_explorer/track_view/sections.hpp"
#include "vyo_explorer/track_view/table.hpp"

namespace vyo_explorer::track_view::body {

// In the order of the headings; the number is the column's place in this list.
enum class SortColumn { Image, MissedThresholds, Zncc, SelfSimilarity, ProjectionError, Shift, Zoom, Status, Name };
inline constexpr std::size_t kSortColumns = 9;

// "image", "missed thresholds", "ZNCC", ...: the word of the heading's accessible name "Sort by {word}".
std::string_view sort_word(SortColumn column);
// The direction a first click on the column sorts in: worst first where larger is worse.
bool first_click_descending(SortColumn column);

// A number pair compared by the IEEE-754 total order, or a text compared bytewise.
struct SortKey {
  std::variant<std::pair<double, double>, std::string> value;
  static SortKey number(double primary, double secondary = 0.0) { return {std::pair(primary, secondary)}; }
  static SortKey text(std::string t) { return {std::move(t)}; }
};
// -NaN < -inf < … < -0 < +0 < … < +inf < +NaN; a number before a text.
bool key_less(const SortKey& a, const SortKey& b);

// Row indices in display order: rows with a key first (reversed when descending), then rows without;
// equal keys by increasing image, then increasing row.
std::vector<std::size_t> row_order(std::span<const std::optional<SortKey>> keys, std::span<const std::uint32_t> images,
                                   bool descending);

// The two singular values (largest first) of a 2 × 2 row-major matrix.
std::pair<double, double> singular_values(const std::array<double, 4>& j);
// The zoom key: √(1 / (s_min · s_max)); none for a missing or degenerate Jacobian.
std::optional<double> zoom_mean(const std::optional<std::array<double, 4>>& jacobian);
// The Zoom cell: least zoom over most, "1.0/1.0×"; "-" without a usable Jacobian.
std::string zoom_text(const std::optional<std::array<double, 4>>& jacobian);

// What a row's keys are read from.
struct KeyInputs {
  const orvane_core::bench::Observation* observation = nullptr;
  const std::optional<table::Judgement>* judgement = nullptr;
  bool track_stage = true;
  bool editable = false;
  const EvaluationStatus* status = nullptr;
  std::optional<std::array<double, 4>> jacobian;
  std::string_view name;
  std::string_view status_text;
};
std::optional<SortKey> sort_key(SortColumn column, const KeyInputs& in);

// Column x positions in points from the table's left edge.
struct Columns {
  float image = 0, crop = 44, patch = 96, keep = 152, zncc = 222, zncc_grid = 302, plot = 346,
        self_similarity = 398, self_similarity_grid = 486, projection = 530, shift = 606, zoom = 668, status = 744,
        from = 1014, name = 1014;
  bool editable = false;
  // The Name column runs on at least this far.
  static constexpr float kNameWidth = 220;
  float min_width() const { return name + kNameWidth; }
};
Columns columns(bool editable);

struct Heading {
  std::string_view text;
  float x = 0;
  std::optional<SortColumn> sort;
  std::string_view tooltip;
};
// The headings shown, left to right: the edited track has Keep and From, the viewed one Verdict.
std::vector<Heading> headings(bool editable);
// The tooltip, and for a sortable heading a blank line and what a click does.
std::string heading_hover(const Heading& heading, SortColumn current, bool descending);

// The heading pin's hover text.
std::string heading_pin_hover(std::size_t observations, std::size_t pinned, const std::optional<std::string>& refusal);

// The threshold boxes: label, bar (its index in the six), column x, line (0 first), range, speed, shown as
// percent, and the label's hover text.
struct ThresholdBox {
  std::string_view label;
  std::size_t bar = 0;
  float x = 0;
  int line = 0;
  double max = 1.0;
  double speed = 0.005;
  bool percent = false;
  std::string_view hover;
};
const std::array<ThresholdBox, 5>& threshold_boxes();
double& bar_of(orvane_core::bench::Thresholds& thresholds, std::size_t bar);

inline constexpr std::string_view kEditedBoxHint = EDITED_BAR_HOVER;
inline constexpr std::string_view kViewedBoxHint = VIEWED_BAR_HOVER;

// What the table and its rows hand the widget listing for an area they paint themselves: a check box's
// ticked state goes in `ticked`.
void record_area(ImGuiID id, std::string_view name, vyo_explorer::widgets::Role role, ImVec2 min, ImVec2 max,
                 std::optional<bool> ticked, bool enabled, std::string_view hover, bool hovered);
// A hover window with wrapped text, as the viewer's controls show theirs.
void hover_text(std::string_view text);

// What the table hands the threshold boxes and the heading pin: their hover text, and the refusal that
// disables them.
struct TableHint {
  std::optional<std::string> refusal;
  std::string text;
};
// Whether a threshold box is being dragged or typed in, and whether one was let go this frame.
struct TableBoxes {
  bool in_use = false;
  bool let_go = false;
};

}  // namespace vyo_explorer::track_view::body
