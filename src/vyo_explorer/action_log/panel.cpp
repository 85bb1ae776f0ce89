/*
 * Draws the log as a header, a toolbar and a scrolling list, and maps the list's flat rows to
 * entries and their breakdown rows. Each frame, show() applies the toolbar's requests first, then
 * computes the expansions, then draws the rows through show_rows(), which asks locate() what each
 * visible row holds. Expansions store positions in the log, so they hold only until its entries
 * change. A click is carried out of the list as a revision and toggles the unfolded set once
 * drawing is over.
 */
#include "vyo_explorer/action_log/panel.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyo_explorer/action_log/visible_rows.hpp"
#include "vyo_explorer/widgets/fitted.hpp"
#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::action_log::panel {

namespace ui = vyo_explorer::widgets;

namespace {

// Column widths of an entry row, in points.
constexpr float marker_width = 14, time_width = 76, actor_width = 62, took_width = 64;
// Breakdown rows start their took column under the entries' took column.
constexpr float blank_width = marker_width + time_width + actor_width;
constexpr float right_inset = 8;

ImU32 packed(const ImVec4& c) { return ImGui::ColorConvertFloat4ToU32(c); }

// Paints `text` left-aligned in the column starting at `x`, centred vertically in the row.
void paint_left(ImDrawList* draw, ImVec2 row_min, float x, float width, std::string_view text,
                const ImVec4& colour) {
  const float h = row_height();
  const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const ImVec2 at(row_min.x + x, row_min.y + (h - size.y) / 2);
  // The last argument intersects this clip with the current one, so text cut to its column also
  // stays inside the scrolling list. Each push needs its pop before the next column is painted.
  draw->PushClipRect(ImVec2(row_min.x + x, row_min.y), ImVec2(row_min.x + x + width, row_min.y + h), true);
  draw->AddText(at, packed(colour), text.data(), text.data() + text.size());
  draw->PopClipRect();
}

// The column painted right-aligned 8 points inside its right edge.
void monospace_right(ImDrawList* draw, ImVec2 row_min, float x, float width, std::string_view text,
                     const ImVec4& colour) {
  const float w = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  const float h = row_height();
  // Text wider than the column less its inset starts left of the column, and the clip then cuts
  // its beginning, not its end.
  const ImVec2 at(row_min.x + x + width - right_inset - w, row_min.y + (h - ImGui::GetTextLineHeight()) / 2);
  draw->PushClipRect(ImVec2(row_min.x + x, row_min.y), ImVec2(row_min.x + x + width, row_min.y + h), true);
  draw->AddText(at, packed(colour), text.data(), text.data() + text.size());
  draw->PopClipRect();
}

// The floor of one point keeps the hit areas from getting a zero or negative width when the panel
// has no room left.
float row_width() { return std::max(ImGui::GetContentRegionAvail().x, 1.0f); }

}  // namespace

// Normal and weak follow the current theme, while error and link are fixed colours. The row
// functions call this for each row they draw, so a theme change needs no refresh.
RowColours RowColours::from_style() {
  const ImGuiStyle& s = ImGui::GetStyle();
  return RowColours{s.Colors[ImGuiCol_Text], s.Colors[ImGuiCol_TextDisabled], ImVec4(0.95f, 0.35f, 0.35f, 1),
                    ImVec4(0.35f, 0.6f, 1.0f, 1)};
}

// The list's layout, the hit areas and the scroll distance for "Latest" all rest on this one
// height, so padding added to only one of them would put rows and scrolling out of step.
float row_height() { return ImGui::GetTextLineHeight(); }

// "Clear" is placed wherever the cursor stands, so the caller decides whether it shares the
// header's line. Except for the copy, the requests are only reported, because the log is const
// here.
ToolbarRequests toolbar(const ActionLog& log) {
  ToolbarRequests r;
  // In a narrow panel the controls flow onto the next line rather than being cut at its edge.
  const ImGuiStyle& style = ImGui::GetStyle();
  // A button is as wide as its text plus the frame padding on both sides; the fit test needs that
  // width before the button is drawn.
  const auto button_width = [&](const char* text) { return ImGui::CalcTextSize(text).x + 2 * style.FramePadding.x; };
  r.clear = ui::button("Clear", {.hover = clear_hover}).clicked;
  ui::same_line_if_fits(button_width("Copy"));
  r.copy = ui::button("Copy", {.hover = copy_hover}).clicked;
  if (r.copy) ImGui::SetClipboardText(log.to_clipboard_text().c_str());
  ui::same_line_if_fits(button_width("Latest"));
  r.latest = ui::button("Latest", {.hover = latest_hover}).clicked;
  // A checkbox takes a square of one frame height, the inner spacing and then its label.
  ui::same_line_if_fits(ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize("Detailed timing").x);
  // Starting from the log's own switch lets the caller detect a toggle by comparing the two.
  r.detailed_timing = log.detailed_timing();
  ui::checkbox("Detailed timing", r.detailed_timing, {.hover = detailed_timing_hover});
  return r;
}

// The view borrows the entry's details as a span, so it must not be kept after the entry changes
// or leaves the log.
DetailView detail_view(const Entry& entry) { return DetailView{entry.details, ActionLog::elsewhere(entry)}; }

namespace {

struct Unfolded {
  std::size_t entry = 0;
  std::size_t count = 0;
};

// The unfolded entries that still exist and have breakdown rows, ascending, each counted once.
std::vector<Unfolded> unfolded(const ActionLog& log) {
  // Revisions ascend both in the set and along the log, so each lookup gallops on from the last one
  // instead of searching the whole log again.
  const auto& entries = log.entries();
  const std::size_t n = entries.size();
  std::vector<Unfolded> out;
  out.reserve(std::min(log.expanded.size(), n));
  std::size_t from = 0;
  for (const std::uint64_t revision : log.expanded) {
    // The search below ends on a valid position, so this stops the loop only for an empty log,
    // where n - 1 would wrap around.
    if (from >= n) break;
    // The step doubles until it passes the wanted revision or the end. With revisions 1 to 8 and 6
    // wanted from position 0, steps 1, 2 and 4 meet 2, 3 and 5, and step 8 runs off the end.
    std::size_t step = 1;
    while (from + step < n && entries[from + step].revision < revision) step *= 2;
    // The last step that fell short bounds the answer from below, and the end of the log caps it
    // from above. In the example this leaves positions 4 to 7, and the bisection settles on 5.
    std::size_t lo = from + step / 2, hi = std::min(from + step, n - 1);
    // True when the entry at the starting position already reaches the wanted revision, as for one
    // older than the whole log; there is then nothing to bisect.
    if (entries[lo].revision >= revision) hi = lo;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (entries[mid].revision < revision) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // Kept even on a miss, since the next revision is larger and cannot lie before this position.
    from = lo;
    // A revision that is no longer in the log, or lies past its end, lands on a neighbour and is
    // passed over.
    if (entries[lo].revision != revision) continue;
    const std::size_t count = detail_row_count(detail_view(entries[lo]));
    if (count > 0) out.push_back(Unfolded{lo, count});
  }
  return out;
}

}  // namespace

std::vector<Expansion> expansions(const ActionLog& log) {
  const std::vector<Unfolded> found = unfolded(log);
  std::vector<Expansion> out;
  out.reserve(found.size());
  std::size_t before = 0;
  for (const Unfolded& u : found) {
    // An entry is pushed down by the breakdown rows above it. If entries 2 and 5 have 3 and 4
    // rows, entry 2 stays at row 2 and entry 5 moves to row 5 + 3 = 8.
    out.push_back(Expansion{u.entry, u.entry + before, u.count, before});
    before += u.count;
  }
  return out;
}

// The last expansion carries the running total, so nothing is summed here: 8 entries with 3 and 4
// breakdown rows give 8 + 3 + 4 = 15.
std::size_t flat_row_count(std::span<const Expansion> expansions, std::size_t entry_count) {
  return expansions.empty() ? entry_count : entry_count + expansions.back().before + expansions.back().count;
}

std::optional<FlatRow> locate(std::span<const Expansion> expansions, std::size_t entry_count, std::size_t r) {
  // Finds the first expansion that starts after r, so the one before it is the last that starts at
  // or above r. This needs the expansions in ascending row order.
  const auto after = std::upper_bound(expansions.begin(), expansions.end(), r,
                                      [](std::size_t row, const Expansion& e) { return row < e.row; });
  std::size_t entry = r;
  if (after != expansions.begin()) {
    // With 3 rows under entry 2 and 4 under entry 5, row 10 is breakdown row 10 - 8 - 1 = 1 of
    // entry 5, and row 13 lies past them and is entry 13 - 3 - 4 = 6.
    const Expansion& e = *(after - 1);
    if (r == e.row) return FlatRow{e.entry, std::nullopt};
    if (r <= e.row + e.count) return FlatRow{e.entry, r - e.row - 1};
    entry = r - e.before - e.count;
  }
  if (entry >= entry_count) return std::nullopt;
  return FlatRow{entry, std::nullopt};
}

bool show_row(const ActionLog& log, const Entry& entry) {
  const RowColours colours = RowColours::from_style();
  const bool has_breakdown = detail_row_count(detail_view(entry)) > 0;
  const std::string hover = fmt::format("{}  {}\n{}", log.format(entry.at, "%Y-%m-%d %H:%M:%S %:z"),
                                        entry.kind.label(), entry.text);
  // The ID uses the revision and not the position, so a row keeps its identity when older entries
  // drop out of the log.
  const auto response =
      ui::hit_area(fmt::format("##entry{}", entry.revision), ImVec2(row_width(), row_height()), entry.text,
                   {.hover = hover, .enabled = has_breakdown});
  // Must directly follow hit_area, because this reads the rectangle of the last item submitted.
  // The painting below goes to the draw list and adds no items.
  const ImVec2 min = ImGui::GetItemRectMin();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const bool query = entry.kind.tag() == Kind::Query;
  // A query is weak whoever made it, so the link colour is left for what Mcp did other than ask.
  ImVec4 actor_colour = colours.normal;
  if (query || entry.actor == Actor::Viewer) actor_colour = colours.weak;
  if (!query && entry.actor == Actor::Mcp) actor_colour = colours.link;
  // Failure outranks the query colour, so a failed query still shows in the error colour.
  const ImVec4 text_colour = entry.failed ? colours.error : query ? colours.weak : colours.normal;
  if (has_breakdown) {
    paint_left(draw, min, 0, marker_width, log.expanded.contains(entry.revision) ? "-" : "+", colours.weak);
  }
  paint_left(draw, min, marker_width, time_width, log.format(entry.at, "%H:%M:%S"), colours.weak);
  paint_left(draw, min, marker_width + time_width, actor_width, entry.actor.label(), actor_colour);
  monospace_right(draw, min, blank_width, took_width, entry.took ? format_took(*entry.took) : "",
                  colours.weak);
  const float text_x = blank_width + took_width, text_w = std::max(row_width() - text_x, 0.0f);
  // Shortened between its words where the panel is narrow, so that no name or number shows cut at the
  // edge; the row's hover holds the whole text.
  paint_left(draw, min, text_x, text_w, ui::elide_between_words(entry.text, text_w), text_colour);
  return response.clicked;
}

void show_detail_row(const Entry& entry, std::size_t index) {
  const RowColours colours = RowColours::from_style();
  const DetailRow row = detail_row(detail_view(entry), index);
  const std::string text = detail_text(row);
  // One blank's width stands for each leading glyph, which lines up only in a monospace font.
  const float glyph = ImGui::CalcTextSize(" ").x;
  // Counts glyphs and not bytes: the marker is one glyph and its blank another, though "•" takes
  // several bytes in UTF-8. A message at depth 1 has 2 + 2 = 4 leading glyphs.
  const std::size_t lead = row.indent + (row.marker.empty() ? 0 : 2);
  const float label_x = blank_width + took_width + glyph * static_cast<float>(lead);
  const float label_w = std::max(row_width() - label_x, 0.0f);
  // Shortened between its words where the panel is narrow, whole on hover.
  const std::string label = ui::elide_between_words(row.label, label_w);
  // The full text goes to the hover only if the label was shortened. The area is disabled, so a
  // breakdown row does not fold its entry.
  ui::hit_area(fmt::format("##detail{}.{}", entry.revision, index), ImVec2(row_width(), row_height()), text,
               {.hover = label == row.label ? std::string_view() : std::string_view(text), .enabled = false});
  const ImVec2 min = ImGui::GetItemRectMin();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (row.overhead) {
    draw->AddLine(min, ImVec2(min.x + row_width(), min.y), packed(ImGui::GetStyle().Colors[ImGuiCol_Border]));
  }
  monospace_right(draw, min, blank_width, took_width, row.took, colours.weak);
  // Painted apart from the label so that a warning colours only its marker.
  if (lead > 0) {
    const std::string indent = std::string(row.indent, ' ') + (row.marker.empty() ? "" : row.marker + " ");
    paint_left(draw, min, blank_width + took_width, glyph * static_cast<float>(lead), indent,
               row.warning ? colours.error : colours.normal);
  }
  paint_left(draw, min, label_x, label_w, label, colours.normal);
}

// Reports the click as a revision and leaves the log alone, so the entries and expansions hold
// still while rows are being drawn.
std::optional<std::uint64_t> show_rows(const ActionLog& log, std::span<const Expansion> expansions,
                                       const EntryRowFn& entry_row, const DetailRowFn& detail_row_fn) {
  const auto& entries = log.entries();
  const std::size_t n = flat_row_count(expansions, entries.size());
  std::optional<std::uint64_t> clicked;
  show_visible_rows(n, row_height(), [&](std::size_t r) {
    const auto at = locate(expansions, entries.size(), r);
    if (!at) return;
    const Entry& entry = entries[at->entry];
    if (at->detail) {
      detail_row_fn(entry, *at->detail);
    } else if (entry_row(entry)) {
      clicked = entry.revision;
    }
  });
  return clicked;
}

std::string entry_count_text(std::size_t n) {
  return n == 1 ? std::string("1 entry") : fmt::format("{} entries", n);
}

Outcome show(ActionLog& log) {
  Outcome outcome;
  ImGui::AlignTextToFramePadding();
  ui::label(entry_count_text(log.entries().size()), {.weak = true});
  if (log.dropped() > 0) {
    const std::string dropped = fmt::format("({} dropped)", log.dropped());
    ui::same_line_if_fits(ImGui::CalcTextSize(dropped.c_str()).x);
    ui::label(dropped, {.weak = true},
              {.hover = fmt::format("The log keeps the most recent {} entries.", ActionLog::max_entries)});
  }
  // Makes room for the toolbar's first button, which toolbar() draws without a fit test of its
  // own.
  ui::same_line_if_fits(ImGui::CalcTextSize("Clear").x + 2 * ImGui::GetStyle().FramePadding.x);
  const ToolbarRequests requests = toolbar(log);
  ImGui::Separator();
  // Set only on a change, because switching the timing records an entry of its own.
  if (requests.detailed_timing != log.detailed_timing()) log.set_detailed_timing(requests.detailed_timing);
  if (requests.clear) {
    log.clear();
    outcome.cleared = true;
  }
  // Must come after the changes above: both the switch and the clearing alter the entries these
  // positions refer to.
  const std::vector<Expansion> ex = expansions(log);
  std::optional<std::uint64_t> clicked;
  if (ImGui::BeginChild("action_log_list")) {
    // Following new entries while scrolled to the end; last frame's extent decides.
    const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    clicked = show_rows(
        log, ex, [&](const Entry& e) { return show_row(log, e); },
        [](const Entry& e, std::size_t i) { show_detail_row(e, i); });
    if (requests.latest) {
      // The target is the height of the whole list, which lies beyond the furthest scroll
      // position; Dear ImGui clamps it to the end.
      ImGui::SetScrollY(static_cast<float>(flat_row_count(ex, log.entries().size())) * row_height());
    } else if (at_end) {
      // The cursor now stands below the last row, and 1.0 aligns that point with the bottom of the
      // view.
      ImGui::SetScrollHereY(1.0f);
    }
  }
  // Dear ImGui requires this call even when BeginChild returned false.
  ImGui::EndChild();
  // erase reports how many it removed, so a folded entry gives zero and is inserted instead. The
  // new state reaches the list in the next frame.
  if (clicked && !log.expanded.erase(*clicked)) log.expanded.insert(*clicked);
  return outcome;
}

}  // namespace vyo_explorer::action_log::panel
